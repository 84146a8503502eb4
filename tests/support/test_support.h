#ifndef YELVO_TEST_SUPPORT_H
#define YELVO_TEST_SUPPORT_H

#include <string>

namespace yelvo_test
{
// The temporary directory this test process runs in.
const std::string& TestDirectory();
}

#endif
