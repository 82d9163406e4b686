// SPDX-License-Identifier: Apache-2.0
#pragma once

// Moved to io/, the base below both programs; kept so that code written against this path builds.
#include "io/SystemError.h"
