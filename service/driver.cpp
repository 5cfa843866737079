// The driver image: its slot table, its entry point and its unload routine,
// and the reset that gives the host the state of a freshly loaded image.
#include "service/service_internal.h"

namespace {

EFI_SYSTEM_TABLE *gTsSystemTable = nullptr;
EFI_HANDLE gTsImageHandle = nullptr;

// Answers every slot that the service does not implement. Callers pass it whatever their
// slot takes; the C calling convention leaves their arguments to them, so any call is safe.
__attribute__((no_sanitize("function"))) EFI_STATUS EFIAPI UnsupportedSlot() { return EFI_UNSUPPORTED; }

#define U reinterpret_cast<VOID *>(&UnsupportedSlot)
#define S(Routine) reinterpret_cast<VOID *>(&Routine)

// The published table; slot 0 holds the service's signature.
TEST_SUPPORT_PROTOCOL gTsProtocol = {{
    /*   0 */ reinterpret_cast<VOID *>(static_cast<UINTN>(TS_SERVICE_SIGNATURE)), U, U, U,
    /*   4 */ U, U, U, U,
    /*   8 */ S(TsOpenContext), S(TsCloseContext), U, U,
    /*  12 */ U, U, S(TsRegisterTests), S(TsUnregisterTests),
    /*  16 */ U, U, U, U,
    /*  20 */ U, U, U, U,
    /*  24 */ U, U, U, U,
    /*  28 */ U, U, U, U,
    /*  32 */ U, U, U, U,
    /*  36 */ S(TsReportResult), S(TsWriteFormatted), S(TsWriteTaggedV), U,
    /*  40 */ U, U, U, U,
    /*  44 */ U, U, U, U,
    /*  48 */ U, U, U, U,
    /*  52 */ U, U, U, U,
    /*  56 */ U, U, U, U,
    /*  60 */ U, U, U, U,
    /*  64 */ U, U, U, U,
    /*  68 */ U, U, U, U,
    /*  72 */ U, U, U, U,
    /*  76 */ U, U, U, U,
    /*  80 */ U, U, U, U,
    /*  84 */ U, U, U, U,
    /*  88 */ U, U, U, U,
    /*  92 */ U, U, U, U,
    /*  96 */ U, U, U, U,
    /* 100 */ S(TsRunTests), S(TsResultCountSlot), S(TsGetResult), S(TsGetContextAttribute),
    /* 104 */ S(TsContextCount), S(TsRegistrationCount), S(TsFindErrorMessage), S(TsClearResults),
    /* 108 */ S(TsTestCount), S(TsGetTest), S(TsRunTest), U,
    /* 112 */ U, U, U, U,
    /* 116 */ U, U, U, U,
    /* 120 */ U, U, U, U,
    /* 124 */ U, U, U, U,
    /* 128 */ U, U, U, U,
    /* 132 */ U, U, U, U,
    /* 136 */ U, U, U, U,
    /* 140 */ U, U, U, U,
    /* 144 */ U, U, U, U,
    /* 148 */ U, S(TsWriteV), U, U,
    /* 152 */ U, U, U, U,
    /* 156 */ U, U, U, U,
    /* 160 */ U, U, U, U,
    /* 164 */ U, U, U, U,
}};

#undef U
#undef S

// The loaded image's Unload: uninstalls the protocol, refused with EFI_ACCESS_DENIED while any
// module that is still loaded is registered or has a context open (such a module still calls the
// table); what modules unloaded without withdrawing left behind is dropped first.
EFI_STATUS EFIAPI TestSupportUnload(EFI_HANDLE ImageHandle) {
  if (gTsSystemTable == nullptr || ImageHandle != gTsImageHandle) {
    return EFI_INVALID_PARAMETER;
  }
  TsDropUnloadedRegistrations();
  TsCloseUnloadedContexts();
  if (TsRegistrationCount() != 0 || TsContextCount() != 0) {
    return EFI_ACCESS_DENIED;
  }
  EFI_STATUS Status =
      gTsSystemTable->BootServices->UninstallProtocolInterface(ImageHandle, &gTestSupportProtocolGuid, &gTsProtocol);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  TestSupportServiceReset();
  return EFI_SUCCESS;
}

}  // namespace

// Installs TEST_SUPPORT_PROTOCOL on ImageHandle and sets the image's Unload. Returns
// EFI_ALREADY_STARTED, touching nothing, when an instance is installed anywhere already;
// else the first failing firmware status, or EFI_SUCCESS.
extern "C" EFI_STATUS EFIAPI TestSupportDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  if (SystemTable == nullptr || SystemTable->BootServices == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_BOOT_SERVICES *BootServices = SystemTable->BootServices;
  VOID *Existing = nullptr;
  if (BootServices->LocateProtocol(&gTestSupportProtocolGuid, nullptr, &Existing) == EFI_SUCCESS) {
    return EFI_ALREADY_STARTED;
  }
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage = nullptr;
  EFI_STATUS Status =
      BootServices->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&LoadedImage));
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  gTsSystemTable = SystemTable;
  gTsImageHandle = ImageHandle;
  Status = BootServices->InstallProtocolInterface(&ImageHandle, &gTestSupportProtocolGuid, EFI_NATIVE_INTERFACE,
                                                  &gTsProtocol);
  if (Status != EFI_SUCCESS) {
    gTsSystemTable = nullptr;
    gTsImageHandle = nullptr;
    return Status;
  }
  LoadedImage->Unload = TestSupportUnload;
  return EFI_SUCCESS;
}

// Forgets the system table and empties every table.
VOID TestSupportServiceReset() {
  gTsSystemTable = nullptr;
  gTsImageHandle = nullptr;
  TsResetContexts();
  TsResetRegistry();
  TsResetLog();
}

// Returns the service's slot table.
TEST_SUPPORT_PROTOCOL *TsServiceProtocol() { return &gTsProtocol; }

// Returns the system table the service was started with, or NULL.
EFI_SYSTEM_TABLE *TsServiceSystemTable() { return gTsSystemTable; }

// Returns the image handle the service was started with, or NULL.
EFI_HANDLE TsServiceImageHandle() { return gTsImageHandle; }

// Tests for the loaded-image protocol on Module's handle, without opening it for use.
BOOLEAN TsModuleImageLoaded(EFI_HANDLE Module) {
  if (gTsSystemTable == nullptr) {
    return TRUE;
  }
  EFI_STATUS Status = gTsSystemTable->BootServices->OpenProtocol(
      Module, &gEfiLoadedImageProtocolGuid, nullptr, gTsImageHandle, nullptr, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  return Status == EFI_SUCCESS ? TRUE : FALSE;
}
