/*
 * Chooses a concrete YComm by the channel number in a config and, through StartNetwork, also
 * brings it up. CreateInstance looks first in a mutex-guarded map of test makers and falls back to
 * a fixed switch. StartNetwork hands out the object only if its Initialize does not return -1;
 * otherwise it logs an error, deletes the object and returns nullptr.
 */
#include "YCommFactory.h"

#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "core/CY_YELVO_Logger.h"
#include "core/YFrontRegistry.h"
#include "pipe/YFILEComm.h"
#include "pipe/YPIPEComm.h"
#include "queue/CYQueueComm.h"
#include "tcp/YTCPComm.h"
#include "udp/YUDPComm.h"

namespace
{
std::mutex g_testMakersLock;
// The map is created on first use, and callers must hold g_testMakersLock for as long as they use
// the reference.
std::map<int, yelvo_internal::FrontMaker>& testMakers()
{
  static std::map<int, yelvo_internal::FrontMaker> makers;
  return makers;
}
}  // namespace

void yelvo_internal::SetFrontMakerForTest(int channel, FrontMaker maker)
{
  // A null maker removes the override, so the channel goes back to the switch in CreateInstance.
  std::lock_guard<std::mutex> guard(g_testMakersLock);
  if (maker == nullptr)
    testMakers().erase(channel);
  else
    testMakers()[channel] = maker;
}

YCommFactory::YCommFactory() {}
YCommFactory::YCommFactory(const YCommFactory&) {}
YCommFactory& YCommFactory::operator=(const YCommFactory&) { return *this; }
YCommFactory::~YCommFactory() {}

YComm* YCommFactory::CreateInstance(YCommFactoryConfigData* config)
{
  if (config == nullptr)
    return nullptr;
  int channel = config->GetCommChannel();
  {
    // The lock is still held while the maker runs, so a maker must not call SetFrontMakerForTest
    // or CreateInstance: std::mutex is not recursive.
    std::lock_guard<std::mutex> guard(g_testMakersLock);
    auto it = testMakers().find(channel);
    if (it != testMakers().end())
      return it->second(config);
  }
  // Channel fronts join this table as they are built.
  switch (channel)
  {
    case CHNL_TCP:
      return new (std::nothrow) YTCPComm(config);
    case CHNL_MSMQ:
      return new (std::nothrow) CYQueueComm(config);
    case CHNL_FILE:
      return new (std::nothrow) YFILEComm(config);
    case CHNL_UDP:
      return new (std::nothrow) YUDPComm(config);
    case CHNL_PIPE:
      return new (std::nothrow) YPIPEComm(config);
    default:
      return nullptr;
  }
}

YComm* YCommFactory::StartNetwork(YCommFactoryConfigData* config)
{
  YComm* comm = CreateInstance(config);
  if (comm == nullptr)
    return nullptr;
  if (comm->Initialize(nullptr) != -1)
    return comm;

  // Starting from nullptr keeps the delete[] below valid when Error leaves text alone.
  char* text = nullptr;
  comm->Error(text);
  static const char kFailed[] = "Start network failed";
  YLogActivity("YCommFactory::StartNetwork", nullptr, -1,
               __atomic_load_n(config->getActivityLogType(), __ATOMIC_RELAXED), YLOG_ERROR,
               kFailed, sizeof kFailed - 1, 0);
  delete[] text;
  delete comm;
  return nullptr;
}
