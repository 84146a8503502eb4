#ifndef YELVO_TEST_CONFIG_RECORD_H
#define YELVO_TEST_CONFIG_RECORD_H

// A configuration record owned on the heap, for fixtures that move while the
// library keeps a pointer into the record.
//
// The record has virtual members and, for its fixed layout, a non-virtual
// destructor: deleting one through a pointer to it is sound only for an
// object of exactly that type, which the compiler cannot tell and warns
// about. This final leaf adds nothing to the record, and a delete through a
// pointer to it is always sound.

#include <memory>

#include "YCommFactoryConfigData.h"

namespace yelvo_test
{
struct OwnedConfigData final : YCommFactoryConfigData
{
  using YCommFactoryConfigData::YCommFactoryConfigData;
};

typedef std::unique_ptr<OwnedConfigData> ConfigDataPtr;

inline ConfigDataPtr NewConfigData(COMMCHNNEL channel) { return ConfigDataPtr(new OwnedConfigData(channel)); }
}  // namespace yelvo_test

#endif
