// Language-keyed UCS-2 string tables behind the component-name protocol.
#pragma once

#include "efi.h"

// One row of a language-keyed table; the table ends with a row whose Language is NULL.
struct LANGUAGE_STRING_ENTRY {
  const CHAR8 *Language;
  const CHAR16 *String;
};

// Returns TRUE when the first three bytes of the two codes are equal.
BOOLEAN LanguageCodesMatch(const CHAR8 *A, const CHAR8 *B);
// Finds Language among SupportedLanguages and in Table; stores the row's string through String.
EFI_STATUS LookupLanguageString(const CHAR8 *Language, const CHAR8 *SupportedLanguages,
                                const LANGUAGE_STRING_ENTRY *Table, const CHAR16 **String);
// The pool tables are the library's for drivers of the diagnostics environment whose names are built
// at run time; the module's own table is static and only looked up.
// Adds a pool copy of a row to the pool table at *Table, replacing the table array.
EFI_STATUS AddLanguageString(const CHAR8 *Language, const CHAR8 *SupportedLanguages, LANGUAGE_STRING_ENTRY **Table,
                             const CHAR16 *String);
// Frees a pool table built by AddLanguageString, its strings included; NULL is accepted.
EFI_STATUS FreeLanguageStringTable(LANGUAGE_STRING_ENTRY *Table);
