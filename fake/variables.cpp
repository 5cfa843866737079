// The fake firmware's variable store: GetVariable, GetNextVariableName and
// SetVariable with the firmware's argument, attribute, deletion and size rules.
#include <cstring>

#include "fake/fake_state.h"

namespace fake {

namespace {

constexpr UINT32 KNOWN_ATTRIBUTES =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// Name (with its NUL) plus data of one variable, at most.
constexpr size_t MAX_VARIABLE_BYTES = 32u * 1024u;
// Names plus data of all variables, at most.
constexpr size_t MAX_STORE_BYTES = 64u * 1024u;
// Longest name read from a caller, in characters (terminator excluded).
constexpr size_t MAX_NAME_CHARS = MAX_VARIABLE_BYTES / 2;

// Reads a caller's NUL-terminated name, at most Limit characters; false if no NUL comes first.
bool ReadName(const CHAR16 *Name, size_t Limit, std::u16string *Out) {
  for (size_t I = 0; I <= Limit; ++I) {
    if (Name[I] == 0) {
      Out->assign(Name, I);
      return true;
    }
  }
  return false;
}

// The bytes a variable takes in the store: its name with the NUL, and its data.
size_t StoredSize(const std::u16string &Name, size_t DataSize) { return (Name.size() + 1) * 2 + DataSize; }

}  // namespace

Variable *FakeFirmware::State::FindVariable(const std::u16string &Name, const EFI_GUID &Guid) {
  for (Variable &Var : Variables) {
    if (Var.Name == Name && SameGuid(Var.Guid, Guid)) return &Var;
  }
  return nullptr;
}

// GetVariable: reads a variable from the store.
EFI_STATUS FakeFirmware::State::ServeGetVariable(CHAR16 *Name, EFI_GUID *Guid, UINT32 *Attributes, UINTN *DataSize,
                                                 void *Data) {
  if (Name == nullptr || Guid == nullptr || DataSize == nullptr) return EFI_INVALID_PARAMETER;
  std::u16string Key;
  if (!ReadName(Name, MAX_NAME_CHARS, &Key)) return EFI_NOT_FOUND;
  const Variable *Var = FindVariable(Key, *Guid);
  if (Var == nullptr) return EFI_NOT_FOUND;
  UINTN Needed = static_cast<UINTN>(Var->Data.size());
  if (*DataSize < Needed) {
    *DataSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Data == nullptr && Needed != 0) return EFI_INVALID_PARAMETER;
  if (Needed != 0) std::memcpy(Data, Var->Data.data(), Needed);
  if (ReadTailFill >= 0 && Data != nullptr) {
    std::memset(static_cast<UINT8 *>(Data) + Needed, ReadTailFill, *DataSize - Needed);
  }
  *DataSize = Needed;
  if (Attributes != nullptr) *Attributes = Var->Attributes;
  return EFI_SUCCESS;
}

// GetNextVariableName: steps through the store in creation order.
EFI_STATUS FakeFirmware::State::ServeGetNextVariableName(UINTN *NameSize, CHAR16 *Name, EFI_GUID *Guid) {
  if (NameSize == nullptr || Name == nullptr || Guid == nullptr) return EFI_INVALID_PARAMETER;
  std::u16string Previous;
  // The previous name must end within the caller's buffer.
  if (*NameSize < 2 || !ReadName(Name, *NameSize / 2 - 1, &Previous)) return EFI_INVALID_PARAMETER;
  size_t Next = 0;
  if (!Previous.empty()) {
    const Variable *Var = FindVariable(Previous, *Guid);
    if (Var == nullptr) return EFI_INVALID_PARAMETER;
    Next = static_cast<size_t>(Var - Variables.data()) + 1;
  }
  if (Next >= Variables.size()) return EFI_NOT_FOUND;
  const Variable &Var = Variables[Next];
  UINTN Needed = static_cast<UINTN>((Var.Name.size() + 1) * 2);
  if (*NameSize < Needed) {
    *NameSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Name, Var.Name.c_str(), Needed);
  *Guid = Var.Guid;
  *NameSize = Needed;
  return EFI_SUCCESS;
}

// SetVariable: writes or deletes a variable.
EFI_STATUS FakeFirmware::State::ServeSetVariable(CHAR16 *Name, EFI_GUID *Guid, UINT32 Attributes, UINTN DataSize,
                                                 void *Data) {
  if (Name == nullptr || Guid == nullptr || Name[0] == 0) return EFI_INVALID_PARAMETER;
  if ((Attributes & ~KNOWN_ATTRIBUTES) != 0) return EFI_INVALID_PARAMETER;
  if ((Attributes & (EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_BOOTSERVICE_ACCESS)) == EFI_VARIABLE_RUNTIME_ACCESS) {
    return EFI_INVALID_PARAMETER;
  }
  if (DataSize != 0 && Data == nullptr) return EFI_INVALID_PARAMETER;
  std::u16string Key;
  if (!ReadName(Name, MAX_NAME_CHARS, &Key)) return EFI_OUT_OF_RESOURCES;
  Variable *Existing = FindVariable(Key, *Guid);

  bool Delete = DataSize == 0 || (Attributes & (EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_BOOTSERVICE_ACCESS)) == 0;
  if (Delete) {
    if (Existing == nullptr) return EFI_NOT_FOUND;
    Variables.erase(Variables.begin() + (Existing - Variables.data()));
    Writes.push_back({Key, *Guid, Attributes, {}});
    return EFI_SUCCESS;
  }

  if (Existing != nullptr && Existing->Attributes != Attributes) return EFI_INVALID_PARAMETER;
  // Past the largest variable the store takes, the size is refused; a store too full to hold it is out of room.
  if (DataSize > MAX_VARIABLE_BYTES || StoredSize(Key, DataSize) > MAX_VARIABLE_BYTES) return EFI_INVALID_PARAMETER;
  size_t Total = 0;
  for (const Variable &Var : Variables) {
    if (&Var != Existing) Total += StoredSize(Var.Name, Var.Data.size());
  }
  if (Total + StoredSize(Key, DataSize) > MAX_STORE_BYTES) return EFI_OUT_OF_RESOURCES;

  const auto *Bytes = static_cast<const UINT8 *>(Data);
  std::vector<UINT8> Value(Bytes, Bytes + DataSize);
  if (Existing != nullptr) {
    Existing->Data = Value;
  } else {
    Variables.push_back({Key, *Guid, Attributes, Value});
  }
  Writes.push_back({Key, *Guid, Attributes, Value});
  return EFI_SUCCESS;
}

void FakeFirmware::SetVariable(const std::u16string &Name, const EFI_GUID &Guid, UINT32 Attributes,
                               const std::vector<UINT8> &Data) {
  Variable *Existing = State_->FindVariable(Name, Guid);
  if (Data.empty()) {
    if (Existing != nullptr) State_->Variables.erase(State_->Variables.begin() + (Existing - State_->Variables.data()));
    return;
  }
  if (Existing != nullptr) {
    Existing->Attributes = Attributes;
    Existing->Data = Data;
    return;
  }
  State_->Variables.push_back({Name, Guid, Attributes, Data});
}

void FakeFirmware::SetAsciiVariable(const std::u16string &Name, const EFI_GUID &Guid, const std::string &Value,
                                    UINT32 Attributes) {
  std::vector<UINT8> Data(Value.begin(), Value.end());
  Data.push_back(0);
  SetVariable(Name, Guid, Attributes, Data);
}

void FakeFirmware::FillBehindReadValues(std::optional<UINT8> Byte) { State_->ReadTailFill = Byte ? *Byte : -1; }

std::optional<Variable> FakeFirmware::GetVariable(const std::u16string &Name, const EFI_GUID &Guid) const {
  const Variable *Var = State_->FindVariable(Name, Guid);
  if (Var == nullptr) return std::nullopt;
  return *Var;
}

std::vector<Variable> FakeFirmware::Variables() const { return State_->Variables; }

const std::vector<VariableWrite> &FakeFirmware::VariableWrites() const { return State_->Writes; }

}  // namespace fake
