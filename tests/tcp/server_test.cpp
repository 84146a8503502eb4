#include "tests/tcp/tcp_support.h"
using namespace ttest;
