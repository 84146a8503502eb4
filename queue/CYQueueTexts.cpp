// Message Queuing result texts, shared by the sender's table and the
// receiver's (which lacks the two cursor codes). Every text begins with two
// blanks; the wording of the texts the channel's own logic meets is kept
// exactly, odd spacing included.
#include <cstring>

#include "queue/CYQueue.h"

namespace
{
// One result code with its text. The code is kept as an unsigned 32-bit number so that values with
// the top bit set can be written in the table as they are and compared without a sign getting in
// the way.
struct Entry
{
  uint32_t code;
  const char* text;
};

// The codes have gaps (0x400E0006 is followed by 0x400E0009), so a code cannot be turned into an
// index; the lookup compares codes instead. The entries run in ascending order, but nothing here
// depends on that. Positions do matter in one respect: MQErrorCodes hands the codes out in this
// same order.
const Entry kTexts[] = {
    {0x400E0001u, "  One or more of the passed properties resulted in warning but the  function completed."},
    {0x400E0002u, "  The Cursor is pointing to a message that has already been removed from the queue."},
    {0x400E0003u, "  The operation was completed; a security property was ignored because it is not applicable."},
    {0x400E0004u, "  The property passed was ignored because of a duplicate property identifier."},
    {0x400E0005u, "  The property passed was ignored: it is not supported for this operation."},
    {0x400E0006u, "  Asynchronous operation is currently pending."},
    {0x400E0009u, "  The format name buffer supplied to the API was too small to hold the format name; the function completed with the part that fits."},
    {0xC00E0001u, "  Generic error code."},
    {0xC00E0002u, "  One or more of the passed properties are invalid."},
    {0xC00E0003u, "  The queue is not registered in the DS"},
    {0xC00E0005u, "  A queue with the same pathname is already registered"},
    {0xC00E0006u, "  An invalid parameter passed to a function."},
    {0xC00E0007u, "  An invalid handle passed to a function."},
    {0xC00E0008u, "  The operation was cancelled before it could be completed."},
    {0xC00E0009u, "  Sharing violation. The queue is already opened for exclusive receive."},
    {0xC00E000Bu, "  The Message Queues service is not available"},
    {0xC00E000Du, "  The specified machine could not be found."},
    {0xC00E0010u, "  The specified sort criteria is illegal."},
    {0xC00E0011u, "  The specified user is illegal."},
    {0xC00E0013u, "  No connection with the Site's controller server."},
    {0xC00E0014u, "  The specified queue path name is illegal."},
    {0xC00E0018u, "  An illegal property value was specified."},
    {0xC00E0019u, "  An illegal VARTYPE value was specified."},
    {0xC00E001Au, "  The buffer supplied to MQReceiveMessage for message body retrieval  was too small. The message is not removed from the queue and part  of the message body that fits in the buffer was copied."},
    {0xC00E001Bu, "  The MQReceiveMessage timeout has expired"},
    {0xC00E001Cu, "  MQ_ACTION_PEEK_NEXT specified to MQReceiveMessage can not be used with  the current cursor position."},
    {0xC00E001Du, "  A message that is currently pointed at by the cursor has been removed from  the queue by another process or by another call to MQReceiveMessage  without the use of this cursor."},
    {0xC00E001Eu, "  The given format name is invalid."},
    {0xC00E001Fu, "  The format name buffer supplied to the API was too small to fit the format name."},
    {0xC00E0020u, "  The requested operation for the specified format name is not supported."},
    {0xC00E0021u, "  The specified security descriptor is illegal."},
    {0xC00E0022u, "  The size of the buffer for the user ID property is too small."},
    {0xC00E0023u, "  The size of the buffer passed to the security descriptor call is too small."},
    {0xC00E0024u, "  The security credentials could not be verified because the security package could not be reached."},
    {0xC00E0025u, "  Access is denied."},
    {0xC00E0026u, "  The client does not have the required privilege to perform the operation."},
    {0xC00E0027u, "  Insufficient resources to perform the operation."},
    {0xC00E0028u, "  The request failed because the user certificate is not valid or not registered."},
    {0xC00E002Au, "  Could not store a recoverable or journal message. The message was not sent."},
    {0xC00E002Bu, "  The size of the buffer for the user certificate property is too small."},
    {0xC00E002Cu, "  The user certificate is not valid."},
    {0xC00E002Du, "  The internal Message Queuing certificate is corrupted."},
    {0xC00E002Fu, "  The internal Message Queuing certificate for the user does not exist."},
    {0xC00E0030u, "  The cryptographic function failed."},
    {0xC00E0031u, "  The queue cannot be created: a queue of this name exists in another site."},
    {0xC00E0033u, "  The security descriptor could not be retrieved because the lookup of a security identifier failed."},
    {0xC00E0035u, "  Failed to create the security context of the sender."},
    {0xC00E0036u, "  The computer is not a member of the domain."},
    {0xC00E0037u, "  The computer's security credentials are missing."},
    {0xC00E0038u, "  The computer's public key is corrupted."},
    {0xC00E0039u, "  An illegal property identifier was specified."},
    {0xC00E003Au, "  The specified property is not valid for the operation."},
    {0xC00E003Bu, "  The operation was interrupted before its restriction could be applied."},
    {0xC00E003Cu, "  The specified object could not be accessed because the directory service was busy."},
    {0xC00E003Du, "  The directory service is busy; try again later."},
    {0xC00E003Eu, "  The sender's computer is not authorised to send to the queue."},
    {0xC00E003Fu, "  The properties passed are not enough for the operation."},
    {0xC00E0040u, "  The message is corrupted: its properties do not form a valid message."},
    {0xC00E0041u, "  The user identity is not known to the directory service."},
    {0xC00E0042u, "  The message was not accepted by the queue because its signature is not valid."},
    {0xC00E0043u, "  The certificate of the user has expired."},
    {0xC00E0044u, "  The computer's encryption key pair is missing."},
    {0xC00E0045u, "  The requested access mode is not supported."},
    {0xC00E0046u, "  The computer does not support encryption operations."},
    {0xC00E0048u, "  The encryption key could not be exported."},
    {0xC00E0049u, "  The encryption algorithm is not supported."},
    {0xC00E004Au, "  The hash algorithm is not supported."},
    {0xC00E004Bu, "  The specified transaction does not exist or is not usable."},
    {0xC00E004Cu, "  The transaction's operation sequence is incorrect."},
    {0xC00E004Eu, "  The operation was rejected: a queue may not be opened in a transaction and outside it at once."},
    {0xC00E0050u, "  The transaction usage is invalid for this queue."},
    {0xC00E0051u, "  The message could not be sent: the queue is not transactional or the transaction is not valid."},
    {0xC00E0055u, "  The transaction coordinator is not available."},
    {0xC00E0056u, "  The transaction could not be enlisted."},
    {0xC00E0058u, "  The operation was attempted on a remote queue in a way that needs a local one."},
    {0xC00E005Au, "  The queue has been deleted. Messages cannot be received any more through this handle."},
    {0xC00E005Bu, "  The queue's path name could not be resolved."},
    {0xC00E005Cu, "  The private queues of the computer could not be read."},
    {0xC00E005Du, "  The message label is too long. Its length must be less than or equal to  MQ_MAX_MSG_LABEL_LEN."},
    {0xC00E005Eu, "  The label buffer supplied to the API was too small"},
    {0xC00E005Fu, "  The number of message properties is too large for the operation."},
    {0xC00E0060u, "  The queue manager could not initialise its local security context."},
    {0xC00E0061u, "  The message properties describe a message that cannot be delivered."},
    {0xC00E0062u, "  The operation could not be completed because the user is not known."},
    {0xC00E0063u, "  The message could not be delivered because its destination is not a queue."},
    {0xC00E0064u, "  The multicast address or port is not valid."},
    {0xC00E0065u, "  The security context of the caller has expired."},
    {0xC00E0066u, "  The operation timed out because a dependent computer did not respond."},
    {0xC00E0067u, "  The buffer supplied for the provider name is too small."},
    {0xC00E0068u, "  The cryptographic service provider could not be loaded."},
    {0xC00E0069u, "  The remote machine is not available."},
};
// Adding or dropping an entry stops the build until this number is changed too, so a line lost by
// accident is noticed. The size of g_codes follows the table by itself and needs no edit.
static_assert(sizeof kTexts / sizeof kTexts[0] == 91, "the table has 91 codes");

// The codes alone, as HRESULT, for callers that want to walk through them. The array holds zeros
// until fillCodes has run, so it is to be reached through MQErrorCodes and not read directly.
HRESULT g_codes[sizeof kTexts / sizeof kTexts[0]];
// Returns a value just so that the call can initialise a static variable; the result is always
// true and carries no news.
bool fillCodes()
{
  // The index is the same in both arrays: g_codes[0] becomes 0x400E0001, g_codes[7] becomes
  // 0xC00E0001, after the seven 0x400E codes, and g_codes[90] becomes 0xC00E0069.
  for (size_t i = 0; i < sizeof kTexts / sizeof kTexts[0]; ++i)
    g_codes[i] = static_cast<HRESULT>(kTexts[i].code);
  return true;
}
}  // namespace

// Gives out the module's own array, which the caller must not free and which stays valid until the
// program ends. The two cursor codes are in the list for both users, so a receiver that looks up
// each code without them gets 89 texts for 91 codes.
const HRESULT* yelvo_queue::MQErrorCodes(size_t* count)
{
  // A static inside a function is initialised on the first call, and other threads that arrive
  // meanwhile wait for it. The array is thus filled once, and no caller gets the pointer before it
  // is complete.
  static const bool filled = fillCodes();
  (void)filled;
  // The count may be left out with null; the array has no end mark, so such a caller must know the
  // length by other means.
  if (count != nullptr)
    *count = sizeof kTexts / sizeof kTexts[0];
  return g_codes;
}

// Copies the text for a code into the caller's buffer and tells whether there was one. On false
// the buffer has not been touched, so the caller needs a text of its own for that case. A text
// that had to be cut short still counts as found and gives true.
bool yelvo_queue::CopyMQErrorText(HRESULT code, char* buf, size_t size, bool withCursorCodes)
{
  // The search works on the 32-bit pattern, so 0xC00E001B finds its entry whatever sign the
  // HRESULT shows.
  uint32_t c = static_cast<uint32_t>(code);
  // Without the cursor codes these two are treated like unknown ones, although the table has texts
  // for them.
  if (!withCursorCodes && (c == 0xC00E001Cu || c == 0xC00E001Du))
    return false;
  // Size 0 has to be refused here: size - 1 further down would wrap round to a huge number and the
  // copy would run past the buffer.
  if (buf == nullptr || size == 0)
    return false;
  for (const Entry& e : kTexts)
    if (e.code == c)
    {
      size_t len = std::strlen(e.text);
      // One byte is kept for the closing zero. The text for 0xC00E0025 has 19 characters: a buffer
      // of 20 takes it whole, one of 19 loses the full stop, and one of 10 gets the first 9
      // characters, "Access" with its two leading blanks and one after it.
      if (len >= size)
        len = size - 1;
      std::memcpy(buf, e.text, len);
      // The copy above leaves out the closing zero, so it is written here; len is at most size -
      // 1, which keeps it inside the buffer.
      buf[len] = 0;
      return true;
    }
  return false;
}
