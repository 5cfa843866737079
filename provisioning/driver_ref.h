// The reference count of a loaded driver, kept in a volatile firmware variable.
#pragma once

#include "efi.h"

typedef UINT8 DRIVER_REF_OP;
constexpr DRIVER_REF_OP DriverRefCreate = 0;
constexpr DRIVER_REF_OP DriverRefAcquire = 1;
constexpr DRIVER_REF_OP DriverRefRelease = 2;

// Applies Op to the count named after Path's base name; stores the new count through Count.
EFI_STATUS _UpdateDriverRef(const CHAR16 *Path, DRIVER_REF_OP Op, UINT8 *Count);
