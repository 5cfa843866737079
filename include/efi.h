// Everything of the EFI platform that the module uses, in one include.
#pragma once

#include "efi_types.h"
#include "efi_protocols.h"
#include "efi_tables.h"
#include "efi_guids.h"
