// Every record of the desktop program, with the engine that reads and writes them.
#pragma once

#include "desktop/src/records/about.h"
#include "desktop/src/records/account.h"
#include "desktop/src/records/activity.h"
#include "desktop/src/records/chat.h"
#include "desktop/src/records/checks.h"
#include "desktop/src/records/computer.h"
#include "desktop/src/records/device.h"
#include "desktop/src/records/drune.h"
#include "desktop/src/records/error.h"
#include "desktop/src/records/hosting.h"
#include "desktop/src/records/public_drune.h"
#include "desktop/src/records/record.h"
#include "desktop/src/records/specs.h"
#include "desktop/src/records/wallet.h"
