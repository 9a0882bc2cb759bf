// The loopback service for the phone-window tests that send requests.
#pragma once

#include "testing/fake_service/fake_service.h"

namespace pwtest {

// Points the backend at the running service (its address and test CA) and
// signs the demo user in there.
void UseService(vxtest::FakeService& service);
// Takes the service's address and CA away again.
void LeaveService();

}  // namespace pwtest
