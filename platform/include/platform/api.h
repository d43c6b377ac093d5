#pragma once
#define QV_PLATFORM_API __attribute__((visibility("default")))
