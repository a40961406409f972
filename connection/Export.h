// Symbols the connection library exports; everything else stays hidden.
#pragma once

#define TARNWICK_API __attribute__((visibility("default")))
