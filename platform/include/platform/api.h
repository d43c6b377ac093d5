/*
 * Gives the platform headers one alias to mark their declarations with.
 */
#pragma once
#include "qv_export.h"

#define QV_PLATFORM_API QV_VISIBLE
