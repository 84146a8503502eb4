/*
 * Tests the packet records, the command records and their queues, the two unpackers and the
 * reference-counted packet store, without any network traffic. An unpacker puts heap records on a
 * queue, and the test takes them off, compares their bytes and deletes them. Store packets work
 * differently: callers hold a key and a share count, look packets up by key, and the store removes
 * a packet once its last share is released. Sizes on both sides of the 65536-byte record limit
 * recur, since a refused call must leave existing data as it was.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_handler.h"
#include "pipeline/CDataPacket.h"
#include "pipeline/CYMsg_Queue_Data.h"
#include "pipeline/CYPacketStore.h"
#include "pipeline/CYUnPacker.h"

// A static data member needs exactly one definition in the linked program, so a second one in
// another test source would break the link.
std::atomic<int> FakeHandler::destroyed{0};

namespace
{
// Empties the queue in order and takes ownership of each packet, so a queue can be drained only
// once per expectation. The explicit length keeps zero bytes and empty records intact.
std::vector<std::string> Drain(CYPacketQueue& q)
{
  std::vector<std::string> out;
  CDataPacket* p = nullptr;
  while (q.dequeue_head(p) == 0)
  {
    out.emplace_back(p->GetData(), p->GetLength());
    delete p;
  }
  return out;
}

// The fill letter repeats after 26 records, so record 26 is 'a' again. Each 100-byte record gains
// a five-digit length header, so 381 records make 381 * 105 = 40005 bytes.
std::string HundredByteRecords(int count)
{
  std::string body;
  for (int i = 0; i < count; ++i)
    body += Framed(std::string(100, static_cast<char>('a' + i % 26)));
  return body;
}
}  // namespace

TEST(DataPacket, HoldsExactlyItsBytesAndRefusesOversize)
{
  std::string big(CDataPacket::MAX_LENGTH, 'x');
  CDataPacket* p = CDataPacket::Create(big.data(), static_cast<unsigned>(big.size()));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->GetLength(), 65536u);
  EXPECT_EQ(std::string(p->GetData(), p->GetLength()), big);
  delete p;

  std::string over(65537, 'y');
  EXPECT_EQ(CDataPacket::Create(over.data(), 65537), nullptr);

  CDataPacket q("abc", 3);
  // A refused replacement must leave the old contents in place, which the next line checks.
  EXPECT_EQ(q.SetData(over.data(), 65537), -1);
  EXPECT_EQ(std::string(q.GetData(), q.GetLength()), "abc");
  EXPECT_EQ(q.SetData("de", 2), 0);
  EXPECT_EQ(std::string(q.GetData(), q.GetLength()), "de");

  // The plain constructor never copies more than a record holds.
  CDataPacket r(over.data(), 65537);
  EXPECT_EQ(r.GetLength(), 65536u);

  // A zero-length record needs no source, yet its data pointer is non-null, so callers can build a
  // string from it without a special case.
  CDataPacket* empty = CDataPacket::Create(nullptr, 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->GetLength(), 0u);
  EXPECT_NE(empty->GetData(), nullptr);
  delete empty;
}

struct UnPackCase
{
  const char* name;
  std::string body;
  int active_rc;
  // Records expected on the queue even when the call fails: those unpacked before the malformed
  // one are kept, not rolled back.
  std::vector<std::string> active_records;
};

TEST(UnPacker, ActiveTable)
{
  const std::string big = HundredByteRecords(381);  // 40005 bytes, beyond any 32767 scratch
  std::vector<std::string> bigRecords;
  for (int i = 0; i < 381; ++i)
    bigRecords.emplace_back(100, static_cast<char>('a' + i % 26));

  // Taking "00003abc00009de": header 00003 yields "abc", then header 00009 asks for nine bytes
  // while two remain, so the call returns -1 with "abc" already queued. A zero length counts as
  // malformed too, although an empty body is a success with no records.
  const std::vector<UnPackCase> cases = {
      {"empty", "", 0, {}},
      {"two records", "00003abc00002de", 0, {"abc", "de"}},
      {"zero length", "00003abc00000", -1, {"abc"}},
      {"past the end", "00003abc00009de", -1, {"abc"}},
      {"short header", "0000", -1, {}},
      {"short header after a record", "00003abc000", -1, {"abc"}},
      {"negative", "00003abc-0001x", -1, {"abc"}},
      {"non-digits", "00003abcxxxxxyy", -1, {"abc"}},
      {"99999", "00003abc99999" + std::string(100, 'z'), -1, {"abc"}},
      {"large body", big, 0, bigRecords},
  };
  for (const UnPackCase& c : cases)
  {
    SCOPED_TRACE(c.name);
    // A new queue for each row keeps one row's records out of the next row's result.
    CYPacketQueue q;
    CYActiveUnPacker u(&q);
    // Exact-size heap copy so AddressSanitizer sees any over-read.
    std::vector<char> exact(c.body.begin(), c.body.end());
    // data() of an empty vector may be null, so the empty row passes a valid pointer instead.
    const char* data = exact.empty() ? "" : exact.data();
    EXPECT_EQ(u.UnPack(data, static_cast<unsigned>(exact.size())), c.active_rc);
    EXPECT_EQ(Drain(q), c.active_records);
  }
}

// This unpacker doesn't interpret the headers: the body becomes one record as it stands, and an
// empty body still queues an empty record, where the active unpacker queues none.
TEST(UnPacker, InActiveQueuesTheWholeBody)
{
  CYPacketQueue q;
  CYInActiveUnPacker u(&q);
  EXPECT_EQ(u.UnPack("", 0), 0);
  EXPECT_EQ(u.UnPack("00003abc00002de", 15), 0);
  EXPECT_EQ(Drain(q), (std::vector<std::string>{"", "00003abc00002de"}));

  std::string over(65537, 'o');
  EXPECT_EQ(u.UnPack(over.data(), 65537), -1);
  EXPECT_TRUE(q.is_empty());
}

TEST(CommandRecord, TextIsZeroPadded)
{
  CYMsg_Queue_Data cmd(77, CYMsg_Queue_Data::TYPE_FLUSH, "YELVO_DUMMY_MESSAGE", 19);
  EXPECT_EQ(cmd.GetKey(), 77u);
  EXPECT_EQ(cmd.GetType(), 2u);
  EXPECT_EQ(cmd.GetLength(), 19u);
  EXPECT_EQ(std::memcmp(cmd.GetText(), "YELVO_DUMMY_MESSAGE", 19), 0);
  for (int i = 19; i < 1024; ++i)
    ASSERT_EQ(cmd.GetText()[i], '\0') << i;

  std::string longText(2000, 'L');
  // A text cut to 1024 bytes fills the whole field and leaves no terminating zero, so readers must
  // go by GetLength().
  CYMsg_Queue_Data capped(0, 5, longText.data(), 2000);
  EXPECT_EQ(capped.GetLength(), 1024u);
  EXPECT_EQ(capped.GetText()[1023], 'L');
}

TEST(CommandQueue, PostAndTakeCountPointerSizedCells)
{
  CYMsg_Queue q;
  ASSERT_EQ(CYPostCommand(q, new CYMsg_Queue_Data(1, 2, "YELVO_DUMMY_MESSAGE", 19)), 0);
  // The last argument puts this command ahead of the waiting one, which is why type 5 comes out
  // first below.
  ASSERT_EQ(CYPostCommand(q, new CYMsg_Queue_Data(0, 5, "YELVO_DUMMY_MESSAGE", 19), true), 0);
  // The queue's byte count grows by the size of a pointer per command, not by the size of the
  // command: 16 bytes for two where pointers take 8.
  EXPECT_EQ(q.message_bytes(), 2 * sizeof(CYMsg_Queue_Data*));
  ACE_Time_Value now(0);
  CYMsg_Queue_Data* first = CYTakeCommand(q, &now);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->GetType(), 5u);
  delete first;
  CYMsg_Queue_Data* second = CYTakeCommand(q, &now);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->GetKey(), 1u);
  delete second;
  // The deadline is an absolute time, hence the current time plus 1000 microseconds. The zero used
  // above is long past, so those calls don't wait.
  ACE_Time_Value soon = ACE_OS::gettimeofday() + ACE_Time_Value(0, 1000);
  EXPECT_EQ(CYTakeCommand(q, &soon), nullptr);
}

TEST(PacketStore, ReferenceCountingToDeletion)
{
  CYPacketStore store;
  // The last argument is the starting share count. Zero reports failure, so it can't be a key.
  std::uint32_t key = store.Add("hello", 5, 4);
  ASSERT_NE(key, 0u);
  ASSERT_NE(key, 0xFFFFFFFFu);
  CSharedDataPacket* p = store.Find(key);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(p->GetData(), p->GetLength()), "hello");
  EXPECT_EQ(p->GetRefCount(), 4u);
  for (int i = 0; i < 3; ++i)
  {
    EXPECT_EQ(store.Release(key), 0);
    ASSERT_NE(store.Find(key), nullptr);
  }
  EXPECT_EQ(store.Find(key)->GetRefCount(), 1u);
  // The fourth release drops the last share and removes the packet, so p must not be used from
  // here on. A fifth release finds no key and returns -1.
  EXPECT_EQ(store.Release(key), 0);
  EXPECT_EQ(store.Find(key), nullptr);
  EXPECT_EQ(store.Release(key), -1);
  EXPECT_EQ(store.Size(), 0u);
}

TEST(PacketStore, UnknownKeysAndRefusedLengths)
{
  CYPacketStore store;
  std::uint32_t key = store.Add("x", 1, 2);
  EXPECT_EQ(store.Release(key + 1000), -1);
  EXPECT_EQ(store.Release(0), -1);
  EXPECT_EQ(store.Find(key)->GetRefCount(), 2u);

  std::string over(65537, 'o');
  EXPECT_EQ(store.Add(over.data(), 65537, 1), 0u);
  EXPECT_EQ(store.Size(), 1u);
  std::string max(65536, 'm');
  EXPECT_NE(store.Add(max.data(), 65536, 1), 0u);

  CSharedDataPacket sp("ab", 2, 0);
  // The count stops at zero; an unsigned wrap would give 4294967295 and keep the packet alive.
  sp.DecRefCount();
  EXPECT_EQ(sp.GetRefCount(), 0u);
  sp.SetRefCount(3);
  sp.DecRefCount();
  EXPECT_EQ(sp.GetRefCount(), 2u);
}

// Records and map entries are recycled: a reused record holds exactly the
// new message, short or long, whatever it held before.
TEST(PacketStore, RecycledRecordsHoldTheirNewBytes)
{
  CYPacketStore store;
  // Lengths move back and forth across 256, so reused records must both grow and shrink.
  const unsigned lengths[] = {1, 256, 100, 257, 3, 4000, 256, 0, 17};
  std::vector<std::uint32_t> keys;
  std::vector<std::string> bodies;
  for (int round = 0; round < 3000; ++round)
  {
    const unsigned len = lengths[round % 9];
    std::string body(len, static_cast<char>('a' + round % 26));
    const std::uint32_t key = store.Add(body.data(), len, 1 + round % 2);
    ASSERT_NE(key, 0u);
    keys.push_back(key);
    bodies.push_back(body);
    // Release a few older ones (some twice, as their counts ask).
    if (round % 3 == 2)
    {
      // Every third round has added three packets and frees the two oldest, a net gain of one, so
      // 1000 of the 3000 are left for the final check.
      for (int i = 0; i < 2 && !keys.empty(); ++i)
      {
        const std::uint32_t k = keys.front();
        CSharedDataPacket* p = store.Find(k);
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(std::string(p->GetData(), p->GetLength()), bodies.front());
        // The count is read before the loop because the last release ends the packet's life.
        const std::uint32_t count = p->GetRefCount();
        for (std::uint32_t c = 0; c < count; ++c)
          ASSERT_EQ(store.Release(k), 0);
        ASSERT_EQ(store.Find(k), nullptr);
        keys.erase(keys.begin());
        bodies.erase(bodies.begin());
      }
    }
  }
  EXPECT_EQ(store.Size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i)
  {
    CSharedDataPacket* p = store.Find(keys[i]);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p->GetData(), p->GetLength()), bodies[i]);
  }
}

TEST(PacketStore, HundredThousandAddsNeverRepeatAKey)
{
  CYPacketStore store;
  std::set<std::uint32_t> keys;
  for (int i = 0; i < 100000; ++i)
  {
    std::uint32_t key = store.Add("m", 1, 1);
    ASSERT_NE(key, 0u);
    ASSERT_NE(key, 0xFFFFFFFFu);
    // insert() reports false in second when the key is already in the set.
    ASSERT_TRUE(keys.insert(key).second) << "repeated key " << key;
  }
  EXPECT_EQ(store.Size(), 100000u);
}

TEST(PacketStore, ConcurrentAddFindRelease)
{
  CYPacketStore store;
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
  {
    // t is captured by value because the loop changes it while threads run. Each thread uses only
    // its own keys, so its first release must leave the packet findable and its second must remove
    // it, whatever the others do.
    threads.emplace_back([&store, &errors, t] {
      const std::string text = "thread" + std::to_string(t);
      for (int i = 0; i < 5000; ++i)
      {
        std::uint32_t key = store.Add(text.data(), static_cast<unsigned>(text.size()), 2);
        CSharedDataPacket* p = store.Find(key);
        if (key == 0 || p == nullptr || std::string(p->GetData(), p->GetLength()) != text)
          ++errors;
        if (store.Release(key) != 0 || store.Find(key) == nullptr)
          ++errors;
        if (store.Release(key) != 0 || store.Find(key) != nullptr)
          ++errors;
      }
    });
  }
  for (std::thread& th : threads)
    th.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(store.Size(), 0u);
}

// A fixed bucket count made every call walk a chain of (packets / 1,024):
// the entries looked at per call must stay flat as the store grows.
TEST(PacketStore, LookupsStayFlatAt200000Packets)
{
  CYPacketStore store;
  std::vector<std::uint32_t> keys;
  keys.reserve(200000);
  // Probes() is a running total, so each phase measures the difference from a fresh reading.
  std::uint64_t before = store.Probes();
  for (int i = 0; i < 200000; ++i)
  {
    keys.push_back(store.Add("p", 1, 2));
    ASSERT_NE(keys.back(), 0u);
  }
  // With 1,024 fixed buckets, 200000 packets would mean chains of about 195 entries, far over the
  // limit of 4.
  const double perAdd = double(store.Probes() - before) / keys.size();
  EXPECT_LT(perAdd, 4.0);

  before = store.Probes();
  for (std::uint32_t key : keys)
    ASSERT_NE(store.Find(key), nullptr);
  EXPECT_LT(double(store.Probes() - before) / keys.size(), 4.0);
  before = store.Probes();
  // A key that isn't in the store must be cheap to rule out as well.
  EXPECT_EQ(store.Find(0xFFFFFFFEu), nullptr);
  EXPECT_LT(store.Probes() - before, 8u);

  // Two shares each: the first release keeps the packet, the second frees it.
  before = store.Probes();
  for (int pass = 0; pass < 2; ++pass)
    for (std::uint32_t key : keys)
      ASSERT_EQ(store.Release(key), 0);
  // Two passes over 200000 keys make 400000 releases, hence the doubled divisor.
  EXPECT_LT(double(store.Probes() - before) / (2 * keys.size()), 4.0);
  EXPECT_EQ(store.Size(), 0u);
}
