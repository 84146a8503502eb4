#ifndef YELVO_YCOMMFACTORY_H
#define YELVO_YCOMMFACTORY_H

#include "YExport.h"
#include "CYSocketProperties.h"
#include "YCommFactoryConfigData.h"
#include "YComm.h"

// Turns a configuration record into a communicator that the caller owns.
class YELVO_EXPORT YCommFactory
{
public:
  YCommFactory();
  YCommFactory(const YCommFactory& other);
  YCommFactory& operator=(const YCommFactory& other);
  virtual ~YCommFactory();

  // A new, uninitialised front for the record's channel, or null.
  YComm* CreateInstance(YCommFactoryConfigData* config);
  // A new, initialised communicator, or null when the channel has no front or
  // its Initialize fails (logged as "Start network failed").
  YComm* StartNetwork(YCommFactoryConfigData* config);
};

#endif
