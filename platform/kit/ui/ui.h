// The window kit's control, skin, layout and window API in one include.
#pragma once

#include "platform/kit/ui/base_types.h"
#include "platform/kit/ui/box.h"
#include "platform/kit/ui/control.h"
#include "platform/kit/ui/global.h"
#include "platform/kit/ui/render.h"
#include "platform/kit/ui/widgets.h"
#include "platform/kit/ui/win_api.h"
#include "platform/kit/ui/window.h"
