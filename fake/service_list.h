// The services of the fake firmware, one row each in table order: the one list
// from which the Service enumeration, the names, the statuses a fault sweep
// injects, the members that serve the calls and the entries of the boot and
// runtime service tables are generated.
//
//   X(Name, Table, Kind, Errors, Warnings)
//   Name      the service, and its member of the table
//   Table     Boot or Runtime
//   Kind      SERVED: FakeFirmware::State::ServeName does the work behind the generated entry;
//             NO_STATUS: the same for a service that returns no status (counted, never failed);
//             VARARGS: a variadic service whose entry, NameEntry, is written by hand;
//             UNSUPPORTED: counted and failable, otherwise EFI_UNSUPPORTED
//   Errors    the errors the service can return in real firmware
//   Warnings  the warnings it can return in real firmware
//
// To serve a service: make its Kind SERVED and define FakeFirmware::State::ServeName, with the
// parameters of its table member, in the file of its concern.
#pragma once

#include "efi.h"

// Every warning of the EFI 1.10 status table; StartImage passes on whatever the image's entry point returns.
#define FAKE_ALL_WARNINGS EFI_WARN_UNKNOWN_GLYPH, EFI_WARN_DELETE_FAILURE, EFI_WARN_WRITE_FAILURE, EFI_WARN_BUFFER_TOO_SMALL

// clang-format off
#define FAKE_SERVICES(X)                                                                                      \
  X(RaiseTPL,                   Boot, NO_STATUS, (), ())                                                        \
  X(RestoreTPL,                 Boot, NO_STATUS, (), ())                                                        \
  X(AllocatePages,              Boot, UNSUPPORTED, (EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER, EFI_NOT_FOUND), ()) \
  X(FreePages,                  Boot, UNSUPPORTED, (EFI_NOT_FOUND, EFI_INVALID_PARAMETER), ())                  \
  X(GetMemoryMap,               Boot, UNSUPPORTED, (EFI_BUFFER_TOO_SMALL, EFI_INVALID_PARAMETER), ())           \
  X(AllocatePool,               Boot, SERVED, (EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER), ())                \
  X(FreePool,                   Boot, SERVED, (EFI_INVALID_PARAMETER), ())                                      \
  X(CreateEvent,                Boot, SERVED, (EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES), ())           \
  X(SetTimer,                   Boot, UNSUPPORTED, (EFI_INVALID_PARAMETER), ())                                 \
  X(WaitForEvent,               Boot, UNSUPPORTED, (EFI_INVALID_PARAMETER, EFI_UNSUPPORTED), ())                \
  X(SignalEvent,                Boot, SERVED, (), ())                                                      \
  X(CloseEvent,                 Boot, SERVED, (), ())                                                      \
  X(CheckEvent,                 Boot, SERVED, (EFI_NOT_READY, EFI_INVALID_PARAMETER), ())                  \
  X(InstallProtocolInterface,   Boot, SERVED, (EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER), ())                \
  X(ReinstallProtocolInterface, Boot, SERVED, (EFI_NOT_FOUND, EFI_ACCESS_DENIED, EFI_INVALID_PARAMETER), ())    \
  X(UninstallProtocolInterface, Boot, SERVED, (EFI_NOT_FOUND, EFI_ACCESS_DENIED, EFI_INVALID_PARAMETER), ())    \
  X(HandleProtocol,             Boot, SERVED, (EFI_NOT_FOUND, EFI_INVALID_PARAMETER, EFI_UNSUPPORTED), ())      \
  X(RegisterProtocolNotify,     Boot, UNSUPPORTED, (EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER), ())           \
  X(LocateHandle,               Boot, SERVED, (EFI_NOT_FOUND, EFI_BUFFER_TOO_SMALL, EFI_INVALID_PARAMETER), ()) \
  X(LocateDevicePath,           Boot, UNSUPPORTED, (EFI_NOT_FOUND, EFI_INVALID_PARAMETER), ())                  \
  X(InstallConfigurationTable,  Boot, SERVED, (EFI_NOT_FOUND, EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES), ()) \
  X(LoadImage,                  Boot, SERVED, (EFI_NOT_FOUND, EFI_LOAD_ERROR, EFI_UNSUPPORTED, EFI_OUT_OF_RESOURCES, \
                                               EFI_SECURITY_VIOLATION, EFI_INVALID_PARAMETER), ())              \
  X(StartImage,                 Boot, SERVED, (EFI_INVALID_PARAMETER, EFI_SECURITY_VIOLATION, EFI_LOAD_ERROR),  \
                                              (FAKE_ALL_WARNINGS))                                              \
  X(Exit,                       Boot, UNSUPPORTED, (EFI_INVALID_PARAMETER), ())                                 \
  X(UnloadImage,                Boot, SERVED, (EFI_INVALID_PARAMETER, EFI_UNSUPPORTED), ())                     \
  X(ExitBootServices,           Boot, UNSUPPORTED, (EFI_INVALID_PARAMETER), ())                                 \
  X(GetNextMonotonicCount,      Boot, UNSUPPORTED, (EFI_DEVICE_ERROR, EFI_INVALID_PARAMETER), ())               \
  X(Stall,                      Boot, SERVED, (), ())                                                           \
  X(SetWatchdogTimer,           Boot, UNSUPPORTED, (EFI_INVALID_PARAMETER, EFI_UNSUPPORTED, EFI_DEVICE_ERROR), ()) \
  X(ConnectController,          Boot, SERVED, (EFI_NOT_FOUND, EFI_INVALID_PARAMETER, EFI_SECURITY_VIOLATION), ()) \
  X(DisconnectController,       Boot, UNSUPPORTED, (EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES, EFI_DEVICE_ERROR), ()) \
  X(OpenProtocol,               Boot, SERVED, (EFI_INVALID_PARAMETER, EFI_UNSUPPORTED, EFI_ACCESS_DENIED,       \
                                               EFI_ALREADY_STARTED), ())                                        \
  X(CloseProtocol,              Boot, SERVED, (EFI_INVALID_PARAMETER, EFI_NOT_FOUND), ())                       \
  X(OpenProtocolInformation,    Boot, SERVED, (EFI_NOT_FOUND, EFI_OUT_OF_RESOURCES), ())                        \
  X(ProtocolsPerHandle,         Boot, SERVED, (EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES), ())                \
  X(LocateHandleBuffer,         Boot, SERVED, (EFI_NOT_FOUND, EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES), ()) \
  X(LocateProtocol,             Boot, SERVED, (EFI_NOT_FOUND, EFI_INVALID_PARAMETER), ())                       \
  X(InstallMultipleProtocolInterfaces, Boot, VARARGS, (EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER), ())        \
  X(UninstallMultipleProtocolInterfaces, Boot, VARARGS, (EFI_NOT_FOUND, EFI_ACCESS_DENIED, EFI_INVALID_PARAMETER), ()) \
  X(CalculateCrc32,             Boot, SERVED, (EFI_INVALID_PARAMETER), ())                                      \
  X(CopyMem,                    Boot, NO_STATUS, (), ())                                                        \
  X(SetMem,                     Boot, NO_STATUS, (), ())                                                        \
  X(GetTime,                    Runtime, UNSUPPORTED, (EFI_INVALID_PARAMETER, EFI_DEVICE_ERROR), ())            \
  X(SetTime,                    Runtime, UNSUPPORTED, (EFI_INVALID_PARAMETER, EFI_DEVICE_ERROR), ())            \
  X(GetWakeupTime,              Runtime, UNSUPPORTED, (EFI_INVALID_PARAMETER, EFI_DEVICE_ERROR, EFI_UNSUPPORTED), ()) \
  X(SetWakeupTime,              Runtime, UNSUPPORTED, (EFI_INVALID_PARAMETER, EFI_DEVICE_ERROR, EFI_UNSUPPORTED), ()) \
  X(SetVirtualAddressMap,       Runtime, UNSUPPORTED, (EFI_UNSUPPORTED, EFI_NO_MAPPING, EFI_NOT_FOUND,          \
                                                      EFI_INVALID_PARAMETER), ())                               \
  X(ConvertPointer,             Runtime, UNSUPPORTED, (EFI_NOT_FOUND, EFI_INVALID_PARAMETER), ())               \
  X(GetVariable,                Runtime, SERVED, (EFI_NOT_FOUND, EFI_BUFFER_TOO_SMALL, EFI_DEVICE_ERROR,        \
                                                  EFI_INVALID_PARAMETER), ())                                   \
  X(GetNextVariableName,        Runtime, SERVED, (EFI_NOT_FOUND, EFI_BUFFER_TOO_SMALL, EFI_DEVICE_ERROR,        \
                                                  EFI_INVALID_PARAMETER), ())                                   \
  X(SetVariable,                Runtime, SERVED, (EFI_OUT_OF_RESOURCES, EFI_DEVICE_ERROR, EFI_WRITE_PROTECTED,  \
                                                  EFI_INVALID_PARAMETER, EFI_SECURITY_VIOLATION),               \
                                                 (EFI_WARN_WRITE_FAILURE))                                      \
  X(GetNextHighMonotonicCount,  Runtime, UNSUPPORTED, (EFI_DEVICE_ERROR, EFI_INVALID_PARAMETER), ())            \
  X(ResetSystem,                Runtime, NO_STATUS, (), ())
// clang-format on
