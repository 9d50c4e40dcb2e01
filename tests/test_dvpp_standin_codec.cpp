#include "test_dvpp_standin_support.h"
