// The network test's payloads are tables read and written by field id, in
// frames of the same layout as the control channel's.
#pragma once

#include "testing/flat_wire/flat_wire.h"

namespace tooltest {

using vxtest::FieldOffset;
using vxtest::MakeFrame;
using vxtest::TableBuilder;
using vxtest::TableView;

}  // namespace tooltest
