#ifndef YELVO_YFRONTREGISTRY_H
#define YELVO_YFRONTREGISTRY_H

#include "YComm.h"

// Internal: lets tests put a front of their own behind a channel value.
namespace yelvo_internal
{
typedef YComm* (*FrontMaker)(YCommFactoryConfigData* config);
void SetFrontMakerForTest(int channel, FrontMaker maker);
}

#endif
