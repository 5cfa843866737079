#include "emulator/launcher/service_client.h"
#include "emulator/launcher/console.h"

VOID ServiceReport(TEST_SUPPORT_PROTOCOL *Service, EFI_HANDLE Module) {}
VOID ServiceReportAfterUnload(TEST_SUPPORT_PROTOCOL *Service, EFI_HANDLE Module) {}
