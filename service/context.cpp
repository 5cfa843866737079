// Module contexts: one per module image handle, each with a fixed set of
// named text attributes that the module sets through SetContextAttribute.
#include "service/service_internal.h"

namespace {

// One attribute, copied into the service's storage.
struct TS_ATTRIBUTE {
  CHAR16 Name[TS_ATTRIBUTE_NAME_CHARS];
  CHAR16 Value[TS_ATTRIBUTE_VALUE_CHARS];
};

// A context; Public is what the module sees and must stay the first member.
struct TS_CONTEXT {
  TEST_CONTEXT Public;
  EFI_HANDLE Module;  // NULL while the slot is free
  UINTN AttributeCount;
  TS_ATTRIBUTE Attributes[TS_MAX_ATTRIBUTES];
};
static_assert(offsetof(TS_CONTEXT, Public) == 0, "the module's view is at the start of a context");

EFI_STATUS EFIAPI StoreContextAttribute(TEST_CONTEXT *Context, const CHAR16 *Name, const CHAR16 *Value,
                                        UINTN Reserved);

// The contexts. Each keeps its SetContextAttribute for good, so that a module calling
// through a context that was closed gets an error instead of a jump to nowhere.
struct TS_CONTEXT_TABLE {
  TS_CONTEXT Entry[TS_MAX_CONTEXTS];
};

// Returns the load-time table: every context free, every routine pointer set.
constexpr TS_CONTEXT_TABLE InitialContexts() {
  TS_CONTEXT_TABLE Table = {};
  for (TS_CONTEXT &Entry : Table.Entry) {
    Entry.Public.SetContextAttribute = StoreContextAttribute;
  }
  return Table;
}

[[clang::require_constant_initialization]] TS_CONTEXT_TABLE gTsContexts = InitialContexts();

// Frees Entry: no module, no attributes.
VOID ClearContext(TS_CONTEXT *Entry) {
  Entry->Module = nullptr;
  Entry->AttributeCount = 0;
  for (TS_ATTRIBUTE &Attribute : Entry->Attributes) {
    Attribute.Name[0] = 0;
    Attribute.Value[0] = 0;
  }
}

// Returns the open context of Module, or NULL.
TS_CONTEXT *FindContext(EFI_HANDLE Module) {
  if (Module == nullptr) {
    return nullptr;
  }
  for (TS_CONTEXT &Entry : gTsContexts.Entry) {
    if (Entry.Module == Module) {
      return &Entry;
    }
  }
  return nullptr;
}

// Returns the attribute Name of Context, or NULL.
TS_ATTRIBUTE *FindAttribute(TS_CONTEXT *Context, const CHAR16 *Name) {
  for (UINTN Index = 0; Index < Context->AttributeCount; ++Index) {
    if (TsEqual(Context->Attributes[Index].Name, Name)) {
      return &Context->Attributes[Index];
    }
  }
  return nullptr;
}

// SetContextAttribute: stores or replaces Name = Value. A name must have 1 to 31 characters
// (EFI_INVALID_PARAMETER otherwise); a value over 127 characters is stored cut to 127 and
// answered with EFI_WARN_BUFFER_TOO_SMALL. A ninth name gets EFI_OUT_OF_RESOURCES.
EFI_STATUS EFIAPI StoreContextAttribute(TEST_CONTEXT *Context, const CHAR16 *Name, const CHAR16 *Value,
                                        UINTN Reserved) {
  TS_CONTEXT *Owner = nullptr;
  for (TS_CONTEXT &Entry : gTsContexts.Entry) {
    if (&Entry.Public == Context && Entry.Module != nullptr) {
      Owner = &Entry;
    }
  }
  if (Owner == nullptr || Name == nullptr || Value == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The name is scanned no further than the longest one kept, so an unterminated name is refused, not overrun.
  UINTN NameLength = 0;
  while (NameLength < TS_ATTRIBUTE_NAME_CHARS && Name[NameLength] != 0) {
    ++NameLength;
  }
  if (NameLength == 0 || NameLength >= TS_ATTRIBUTE_NAME_CHARS) {
    return EFI_INVALID_PARAMETER;
  }
  TS_ATTRIBUTE *Attribute = FindAttribute(Owner, Name);
  if (Attribute == nullptr) {
    if (Owner->AttributeCount == TS_MAX_ATTRIBUTES) {
      return EFI_OUT_OF_RESOURCES;
    }
    Attribute = &Owner->Attributes[Owner->AttributeCount++];
    TsCopyBounded(Attribute->Name, TS_ATTRIBUTE_NAME_CHARS, Name);
  }
  return TsCopyBounded(Attribute->Value, TS_ATTRIBUTE_VALUE_CHARS, Value) ? EFI_SUCCESS : EFI_WARN_BUFFER_TOO_SMALL;
}

}  // namespace

// Slot 8: opens the context of *ImageHandle; a module that already has one gets the same
// context back, attributes kept. EFI_OUT_OF_RESOURCES when every context is taken.
EFI_STATUS EFIAPI TsOpenContext(EFI_HANDLE *ImageHandle, TEST_CONTEXT **Context) {
  if (ImageHandle == nullptr || Context == nullptr || *ImageHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  TS_CONTEXT *Entry = FindContext(*ImageHandle);
  if (Entry == nullptr) {
    for (TS_CONTEXT &Free : gTsContexts.Entry) {
      if (Entry == nullptr && Free.Module == nullptr) {
        Entry = &Free;
      }
    }
    if (Entry == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    ClearContext(Entry);
    Entry->Module = *ImageHandle;
  }
  *Context = &Entry->Public;
  return EFI_SUCCESS;
}

// Slot 9: closes the module's context and forgets its attributes; EFI_NOT_FOUND if none is open.
EFI_STATUS EFIAPI TsCloseContext(EFI_HANDLE ImageHandle) {
  TS_CONTEXT *Entry = FindContext(ImageHandle);
  if (Entry == nullptr) {
    return EFI_NOT_FOUND;
  }
  ClearContext(Entry);
  return EFI_SUCCESS;
}

// Front-end slot: copies the attribute's value. EFI_NOT_FOUND for no such context or
// attribute, EFI_BUFFER_TOO_SMALL (with the characters needed in *BufferChars) for a short buffer.
EFI_STATUS EFIAPI TsGetContextAttribute(EFI_HANDLE ModuleHandle, const CHAR16 *Name, CHAR16 *Value,
                                        UINTN *BufferChars) {
  if (Name == nullptr || BufferChars == nullptr || (Value == nullptr && *BufferChars != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  const CHAR16 *Stored = TsContextAttributeValue(ModuleHandle, Name);
  if (Stored == nullptr) {
    return EFI_NOT_FOUND;
  }
  UINTN Needed = TsLength(Stored) + 1;
  if (*BufferChars < Needed) {
    *BufferChars = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  TsCopyBounded(Value, Needed, Stored);
  *BufferChars = Needed;
  return EFI_SUCCESS;
}

// Front-end slot: returns the number of open contexts.
UINTN EFIAPI TsContextCount() {
  UINTN Count = 0;
  for (const TS_CONTEXT &Entry : gTsContexts.Entry) {
    Count += Entry.Module != nullptr ? 1 : 0;
  }
  return Count;
}

// Closes the context of every module whose image is gone, unloaded without closing it.
VOID TsCloseUnloadedContexts() {
  for (TS_CONTEXT &Entry : gTsContexts.Entry) {
    if (Entry.Module != nullptr && !TsModuleImageLoaded(Entry.Module)) {
      ClearContext(&Entry);
    }
  }
}

// Closes every context.
VOID TsResetContexts() {
  for (TS_CONTEXT &Entry : gTsContexts.Entry) {
    ClearContext(&Entry);
  }
}

// Returns the module handle of open context Index, or NULL past the last.
EFI_HANDLE TsContextModule(UINTN Index) {
  for (const TS_CONTEXT &Entry : gTsContexts.Entry) {
    if (Entry.Module != nullptr && Index-- == 0) {
      return Entry.Module;
    }
  }
  return nullptr;
}

// Returns the number of attributes of the module's context, 0 if none is open.
UINTN TsContextAttributeCount(EFI_HANDLE ModuleHandle) {
  const TS_CONTEXT *Entry = FindContext(ModuleHandle);
  return Entry != nullptr ? Entry->AttributeCount : 0;
}

// Returns the stored value of the attribute Name of the module's context, or NULL.
const CHAR16 *TsContextAttributeValue(EFI_HANDLE ModuleHandle, const CHAR16 *Name) {
  TS_CONTEXT *Entry = FindContext(ModuleHandle);
  if (Entry == nullptr || Name == nullptr) {
    return nullptr;
  }
  const TS_ATTRIBUTE *Attribute = FindAttribute(Entry, Name);
  return Attribute != nullptr ? Attribute->Value : nullptr;
}
