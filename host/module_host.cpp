// The load-time state of the module on the host.
#include "host/module_host.h"

#include "lib/globals.h"
#include "module/bootrom.h"
#include "provisioning/acquire.h"
#include "provisioning/loader.h"
#include "service/test_support_service.h"
#include "testsupport/test_support_client.h"

void ResetModuleGlobals() {
  gSystemTable = nullptr;
  gBootServices = nullptr;
  gRuntimeServices = nullptr;
  gTestSupport = nullptr;
  gSupportAgentHandle = nullptr;
  gSupportDriverHandle = nullptr;
  gDxeServices = nullptr;
  gBootRomDriverBinding.ImageHandle = nullptr;
  gBootRomDriverBinding.DriverBindingHandle = nullptr;
}

fake::FileSpec TestSupportDriverFile() {
  fake::FileSpec File;
  File.Type = fake::FileSpec::Kind::Image;
  File.Entry = TestSupportDriverEntry;
  File.CodeType = EfiBootServicesCode;
  File.Bytes.assign(4096, 0);
  return File;
}
