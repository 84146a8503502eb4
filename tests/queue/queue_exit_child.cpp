// Linked as an application of the shared library is loaded and unloaded (the
// load and unload hooks of core/YEntry.cpp, no explicit stop): two receivers,
// one de-initialised, the other left reading while main returns.
//   queue_exit_child <store>
#include <cstdio>

#include "YCommFactory.h"
#include "platform/mq/YMQTest.h"

namespace
{
int onRead(char*, unsigned int, void*) { return 0; }
// The records live as long as the process, as an application's would.
YCommFactoryConfigData* g_records[2];
YComm* g_left = nullptr;  // reachable at exit: never de-initialised
}  // namespace

int main(int argc, char** argv)
{
  if (argc < 2 || ymq_set_store_path(argv[1]) != 0)
    return 3;
  YComm* comms[2] = {nullptr, nullptr};
  for (int i = 0; i < 2; ++i)
  {
    g_records[i] = new YCommFactoryConfigData(CHNL_MSMQ);
    g_records[i]->SetCommType(COMM_CLIENT);
    g_records[i]->SetQueueCommType(QUEUE_MSMQ);
    g_records[i]->SetQueueName(i == 0 ? "exit0" : "exit1");
    g_records[i]->SetMsgDescription("E");
    g_records[i]->SetQueueImplType(QUEUE_IMPL_LABELLED);
    g_records[i]->SetQueueActionValue(QUEUE_ACTION_RECEIVE);
    comms[i] = YCommFactory().StartNetwork(g_records[i]);
    if (comms[i] == nullptr || comms[i]->AsynchRead(onRead, true) != 0)
      return 4;
  }
  comms[0]->DeInitialize();
  delete comms[0];
  g_left = comms[1];
  std::printf("returning\n");
  return 0;
}
