#include <gtest/gtest.h>
#include <telvane/h323.h>
