#include "ui/icons.h"

#include <gtest/gtest.h>
