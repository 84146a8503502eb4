// The proactor server these tests talk to leaves its acceptor's accept
// operation behind when it is destroyed (its own suite shows the same); the
// client's leaks are still reported.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions()
{
  return "leak:YAsynchAcceptor\n"
         "leak:YEpollProactor::create_asynch_accept\n";
}
