/*
 * Passes communication calls on to the implementation object in m_impl. That pointer starts out
 * null and nothing here sets it, so it has to be supplied before a call can have an effect. Until
 * then the calls that return int give -1, the getters give nullptr and the void ones do nothing.
 * Arguments go through unchanged, so their meaning is up to the implementation.
 */
#include "YComm.h"

#include "core/YComm_Impl.h"

YComm::YComm() : m_impl(nullptr), m_config(nullptr) {}
// Deletes neither m_impl nor m_config; whoever sets those pointers stays responsible for releasing
// them.
YComm::~YComm() {}

// Neither of these two calls forwards, so they report failure even when m_impl is set; a concrete
// front has to supply its own versions.
int YComm::Initialize(YCommFactoryConfigData*) { return -1; }
int YComm::DeInitialize() { return -1; }

// A result of -1 does not tell a missing implementation from an operation that failed inside it,
// because the YComm_Impl defaults return the same value.
int YComm::Read(unsigned char*& data, unsigned int& length, void* handle)
{
  return m_impl ? m_impl->Read(data, length, handle) : -1;
}
int YComm::Read() { return m_impl ? m_impl->Read() : -1; }
int YComm::Write(unsigned char* const data, unsigned int length, char* address)
{
  return m_impl ? m_impl->Write(data, length, address) : -1;
}
int YComm::Write(unsigned char* const data, unsigned int length, void* handle)
{
  return m_impl ? m_impl->Write(data, length, handle) : -1;
}
int YComm::Write(unsigned char* const data, unsigned int length)
{
  return m_impl ? m_impl->Write(data, length) : -1;
}
int YComm::CloseConnection(void* handle) { return m_impl ? m_impl->CloseConnection(handle) : -1; }
int YComm::Close() { return m_impl ? m_impl->Close() : -1; }
int YComm::WriteAll(unsigned char* const data, unsigned int length)
{
  return m_impl ? m_impl->WriteAll(data, length) : -1;
}
int YComm::WriteN(unsigned char* const data, unsigned int length, std::list<void*>* handles)
{
  return m_impl ? m_impl->WriteN(data, length, handles) : -1;
}
int YComm::AsynchRead(AsynchReadCallback callback, bool flag)
{
  return m_impl ? m_impl->AsynchRead(callback, flag) : -1;
}
int YComm::AsynchWrite(AsynchWriteCallback callback, bool flag)
{
  return m_impl ? m_impl->AsynchWrite(callback, flag) : -1;
}
int YComm::RemoveMessage(char* label, char* body, int flag)
{
  return m_impl ? m_impl->RemoveMessage(label, body, flag) : -1;
}
int YComm::Restart(unsigned long mod, unsigned long result)
{
  return m_impl ? m_impl->Restart(mod, result) : -1;
}
int YComm::MoveNext() { return m_impl ? m_impl->MoveNext() : -1; }
int YComm::PurgeQueue() { return m_impl ? m_impl->PurgeQueue() : -1; }
int YComm::SetPriority(int priority) { return m_impl ? m_impl->SetPriority(priority) : -1; }
int YComm::HandleReceiver(HandleReceiverCallback callback)
{
  return m_impl ? m_impl->HandleReceiver(callback) : -1;
}
int YComm::UpdateClientHandle(void* handle) { return m_impl ? m_impl->UpdateClientHandle(handle) : -1; }

void YComm::setLogType(YLOG_TYPE level)
{
  if (m_impl)
    m_impl->setLogType(level);
}
// Without an implementation text stays untouched, so the caller should set it to nullptr first if
// it will pass it to delete[] afterwards.
void YComm::Error(char*& text)
{
  if (m_impl)
    m_impl->Error(text);
}
void YComm::Error(long& code)
{
  if (m_impl)
    m_impl->Error(code);
}
void YComm::Error(long& code, char*& text)
{
  if (m_impl)
    m_impl->Error(code, text);
}

void YComm::thread_manager(ACE_Thread_Manager* tm)
{
  if (m_impl)
    m_impl->thread_manager(tm);
}
ACE_Thread_Manager* YComm::thread_manager() { return m_impl ? m_impl->thread_manager() : nullptr; }
void YComm::proactor(ACE_Proactor* p)
{
  if (m_impl)
    m_impl->proactor(p);
}
ACE_Proactor* YComm::proactor() { return m_impl ? m_impl->proactor() : nullptr; }
void YComm::reactor(ACE_Reactor* r)
{
  if (m_impl)
    m_impl->reactor(r);
}
ACE_Reactor* YComm::reactor() { return m_impl ? m_impl->reactor() : nullptr; }
