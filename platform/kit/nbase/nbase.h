// The kit's base library in one include: closures, weak callbacks, message
// loops, framework threads and the numbered-thread registry.
#pragma once

#include "platform/kit/nbase/callback.h"
#include "platform/kit/nbase/framework_thread.h"
#include "platform/kit/nbase/message_loop.h"
