// Installer records: fields, streams and formatting (platform/msi.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>

#include "platform/msiobject.h"
#include "platform/winerror.h"

namespace tarn::platform::msi {

// An integer field comes out in decimal, so -5 gives "-5"; a null or stream field gives the same
// empty text, so callers that must tell them apart check the type first, as MsiRecordGetStringA
// does for streams.
std::string FieldText(const Field& field) {
  switch (field.type) {
    case Field::Type::Integer:
      return std::to_string(field.integer);
    case Field::Type::Text:
      return field.bytes;
    default:
      return std::string();
  }
}

namespace {

// One field of an open record, held under the record's mutex while the object lives. `field` is
// null, with the reason in `status`, for a bad handle or a field past the count.
struct LockedField {
  // The status stays ERROR_INVALID_HANDLE when the handle is no open record. The lock is taken
  // before the index check and kept, so the field cannot change under the caller.
  LockedField(MSIHANDLE handle, UINT index) : record(Find<Record>(handle)) {
    if (record == nullptr) return;
    lock = std::unique_lock<std::mutex>(record->mutex);
    // Field 0 is the template and the vector holds count + 1 entries: a record of 3 fields takes
    // indexes 0 to 3, and 4 is ERROR_INVALID_PARAMETER.
    if (index >= record->fields.size()) {
      status = ERROR_INVALID_PARAMETER;
      return;
    }
    status = ERROR_SUCCESS;
    field = &record->fields[index];
  }
  // `record` is declared before `lock`, so the lock is destroyed first and the mutex is unlocked
  // while the record is still alive.
  std::shared_ptr<Record> record;
  std::unique_lock<std::mutex> lock;
  UINT status = ERROR_INVALID_HANDLE;
  Field* field = nullptr;
};

// Reads the regular file `path` whole. A named pipe or device is refused before anything waits
// on it: the open does not block and the opened file must be a regular one.
bool ReadRegularFile(const char* path, std::string* bytes) {
  // O_NONBLOCK keeps the open of a FIFO with no writer from waiting.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  // The type is checked on the opened descriptor rather than the path, so the file checked is the
  // file read.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  bytes->clear();
  char chunk[65536];
  while (ok) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    // A read of 0 is the end of the file and leaves `ok` true; a failed read stops with false.
    if (n <= 0) break;
    bytes->append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ok;
}

}  // namespace

// The fields are copied under the record's mutex and formatted from the copy, so that mutex is not
// held during session property lookups.
std::string FormatRecord(Record& record, const Session* session) {
  std::vector<Field> fields;
  {
    std::lock_guard<std::mutex> lock(record.mutex);
    fields = record.fields;
  }
  std::string out;
  // An integer in field 0 serves as the template in its decimal form.
  const std::string pattern = FieldText(fields[0]);
  if (pattern.empty()) {
    // No template: the installer lists the fields that hold something, each with its number.
    for (std::size_t i = 1; i < fields.size(); ++i) {
      if (fields[i].type == Field::Type::Null) continue;
      if (!out.empty()) out += ' ';
      out += std::to_string(i) + ": " + FieldText(fields[i]);
    }
    return out;
  }
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // A '[' with no later ']' is copied as an ordinary character.
    const std::size_t close = pattern[i] == '[' ? pattern.find(']', i + 1) : std::string::npos;
    if (close == std::string::npos) {
      out += pattern[i];
      continue;
    }
    const std::string name = pattern.substr(i + 1, close - i - 1);
    // "[\[]" gives a literal "[".
    if (name.size() == 2 && name[0] == '\\') {
      out += name[1];
    } else if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
      std::size_t index = 0;
      const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), index);
      if (ec == std::errc() && index < fields.size()) out += FieldText(fields[index]);
    } else if (session != nullptr && !name.empty() && name.find('[') == std::string::npos) {
      out += session->Property(name);
    } else {
      out += pattern.substr(i, close - i + 1);
    }
    // The loop's increment then steps past the ']'.
    i = close;
  }
  return out;
}

}  // namespace tarn::platform::msi

namespace tarn::platform {

using msi::Field;
using msi::Record;

// Too many fields gives handle 0, the same value AddHandle gives for a null object.
static MSIHANDLE MsiCreateRecordBody(UINT fields) {
  if (fields > MSI_MAX_RECORD_FIELDS) return 0;
  return msi::AddHandle(std::make_shared<Record>(fields));
}

static UINT MsiRecordGetFieldCountBody(MSIHANDLE handle) {
  const auto record = msi::Find<Record>(handle);
  if (record == nullptr) return 0xFFFFFFFFu;
  std::lock_guard<std::mutex> lock(record->mutex);
  // Field 0, the template, is not counted.
  return static_cast<UINT>(record->fields.size() - 1);
}

static UINT MsiRecordGetStringABody(MSIHANDLE handle, UINT index, char* value, DWORD* cchValue) {
  msi::LockedField held(handle, index);
  const Field* field = held.field;
  if (field == nullptr) return held.status;
  // A stream is refused rather than read as empty text.
  if (field->type == Field::Type::Stream) return ERROR_INVALID_DATATYPE;
  return msi::CopyOut(msi::FieldText(*field), value, cchValue);
}

static UINT MsiRecordSetStringABody(MSIHANDLE handle, UINT index, const char* value) {
  msi::LockedField held(handle, index);
  Field* field = held.field;
  if (field == nullptr) return held.status;
  *field = Field();
  if (value != nullptr && *value != '\0') {
    field->type = Field::Type::Text;
    field->bytes = value;
  }
  return ERROR_SUCCESS;
}

static int MsiRecordGetIntegerBody(MSIHANDLE handle, UINT index) {
  msi::LockedField held(handle, index);
  const Field* field = held.field;
  // A bad handle or index, a null field and a stream all read as MSI_NULL_INTEGER.
  if (field == nullptr) return MSI_NULL_INTEGER;
  if (field->type == Field::Type::Integer) return field->integer;
  if (field->type != Field::Type::Text) return MSI_NULL_INTEGER;
  int value = 0;
  const char* begin = field->bytes.data();
  const char* end = begin + field->bytes.size();
  const auto [stop, ec] = std::from_chars(begin, end, value);
  // The whole text must be a decimal int: "12" gives 12, while "12a", " 12", "+12" or a value out
  // of int range give null.
  if (ec != std::errc() || stop != end || value == MSI_NULL_INTEGER) return MSI_NULL_INTEGER;
  return value;
}

static UINT MsiRecordSetIntegerBody(MSIHANDLE handle, UINT index, int value) {
  msi::LockedField held(handle, index);
  Field* field = held.field;
  if (field == nullptr) return held.status;
  *field = Field();
  if (value != MSI_NULL_INTEGER) {  // the installer's null integer stands for a null field
    field->type = Field::Type::Integer;
    field->integer = value;
  }
  return ERROR_SUCCESS;
}

static BOOL MsiRecordIsNullBody(MSIHANDLE handle, UINT index) {
  msi::LockedField held(handle, index);
  const Field* field = held.field;
  // An index past the count reads as null (1); a bad handle gives 0.
  if (field == nullptr) return held.status == ERROR_INVALID_PARAMETER ? 1 : 0;
  return field->type == Field::Type::Null ? 1 : 0;
}

static UINT MsiRecordReadStreamBody(MSIHANDLE handle, UINT index, char* buffer, DWORD* cbBuffer) {
  if (cbBuffer == nullptr) return ERROR_INVALID_PARAMETER;
  msi::LockedField held(handle, index);
  Field* field = held.field;
  if (field == nullptr) return held.status;
  if (field->type != Field::Type::Stream) return ERROR_INVALID_DATATYPE;
  const std::size_t left = field->bytes.size() - field->position;
  // With no buffer, the call reports the bytes left to read, capped at the largest DWORD, and does
  // not move the position.
  if (buffer == nullptr) {
    *cbBuffer = left > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(left);
    return ERROR_SUCCESS;
  }
  // For a 10-byte stream and a 4-byte buffer, successive reads return 4, 4, 2 and then 0, still
  // with ERROR_SUCCESS.
  const std::size_t count = left < *cbBuffer ? left : *cbBuffer;
  field->bytes.copy(buffer, count, field->position);
  field->position += count;
  *cbBuffer = static_cast<DWORD>(count);
  return ERROR_SUCCESS;
}

static UINT MsiRecordSetStreamABody(MSIHANDLE handle, UINT index, const char* filePath) {
  msi::LockedField held(handle, index);
  Field* field = held.field;
  if (field == nullptr) return held.status;
  // A null path rewinds an existing stream to its first byte.
  if (filePath == nullptr) {
    if (field->type != Field::Type::Stream) return ERROR_INVALID_PARAMETER;
    field->position = 0;
    return ERROR_SUCCESS;
  }
  std::string bytes;
  // A failed read leaves the field as it was. The field is replaced only after the lock is
  // retaken, overwriting anything set meanwhile.
  held.lock.unlock();  // reading a file is slow; no other field state is looked at meanwhile
  if (!msi::ReadRegularFile(filePath, &bytes)) return ERROR_OPEN_FAILED;
  held.lock.lock();
  *field = Field();
  field->type = Field::Type::Stream;
  field->bytes = std::move(bytes);
  return ERROR_SUCCESS;
}

static UINT MsiFormatRecordABody(MSIHANDLE install, MSIHANDLE handle, char* result,
                                 DWORD* cchResult) {
  const auto record = msi::Find<Record>(handle);
  if (record == nullptr) return ERROR_INVALID_HANDLE;
  std::shared_ptr<msi::Session> session;
  // Handle 0 means no session, so property names stay in their brackets. A nonzero handle must
  // name a session.
  if (install != 0) {
    session = msi::Find<msi::Session>(install);
    if (session == nullptr) return ERROR_INVALID_HANDLE;
  }
  return msi::CopyOut(msi::FormatRecord(*record, session.get()), result, cchResult);
}

// The calls themselves: no exception leaves the platform layer.
MSIHANDLE MsiCreateRecord(UINT fields) {
  // Any exception, out of memory included, gives handle 0 here, not a status.
  return msi::Guarded([&] { return MsiCreateRecordBody(fields); }, 0);
}

UINT MsiRecordGetFieldCount(MSIHANDLE record) {
  // This failure value is the same as for a handle that is no record.
  return msi::Guarded([&] { return MsiRecordGetFieldCountBody(record); }, 0xFFFFFFFFu);
}

UINT MsiRecordGetStringA(MSIHANDLE record, UINT field, char* value, DWORD* cchValue) {
  return msi::Guarded([&] { return MsiRecordGetStringABody(record, field, value, cchValue); });
}

UINT MsiRecordSetStringA(MSIHANDLE record, UINT field, const char* value) {
  return msi::Guarded([&] { return MsiRecordSetStringABody(record, field, value); });
}

int MsiRecordGetInteger(MSIHANDLE record, UINT field) {
  return msi::Guarded([&] { return MsiRecordGetIntegerBody(record, field); }, MSI_NULL_INTEGER);
}

UINT MsiRecordSetInteger(MSIHANDLE record, UINT field, int value) {
  return msi::Guarded([&] { return MsiRecordSetIntegerBody(record, field, value); });
}

BOOL MsiRecordIsNull(MSIHANDLE record, UINT field) {
  // On failure the answer is 0, "not null".
  return msi::Guarded([&] { return MsiRecordIsNullBody(record, field); }, 0);
}

UINT MsiRecordReadStream(MSIHANDLE record, UINT field, char* buffer, DWORD* cbBuffer) {
  return msi::Guarded([&] { return MsiRecordReadStreamBody(record, field, buffer, cbBuffer); });
}

UINT MsiRecordSetStreamA(MSIHANDLE record, UINT field, const char* filePath) {
  return msi::Guarded([&] { return MsiRecordSetStreamABody(record, field, filePath); });
}

UINT MsiFormatRecordA(MSIHANDLE install, MSIHANDLE record, char* result, DWORD* cchResult) {
  return msi::Guarded([&] { return MsiFormatRecordABody(install, record, result, cchResult); });
}

}  // namespace tarn::platform
