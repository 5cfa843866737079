// EFI 1.10 protocol layouts that the module, its tools and its host doubles use.
#pragma once

#include "efi_types.h"

// Describes EFI protocols as C structures whose members sit where 32-bit firmware expects them.
// Calls go through a slot's position, so a routine that is not used must still keep its place.
// Where routines take their own protocol as This, the structure is declared first, then the
// routine types, then the members. The offset assertions count on 4-byte pointers and stop a build
// that lays the members out differently. The system table is needed only through pointers here, so
// a declaration is enough.
struct EFI_SYSTEM_TABLE;

// One device-path node header; Length is little-endian and may be unaligned.
struct EFI_DEVICE_PATH_PROTOCOL {
  UINT8 Type;
  UINT8 SubType;
  // Two bytes instead of a UINT16 keep the structure's alignment at 1. Nodes follow each other
  // without padding, so the node after a 37-byte MAC node starts at an odd offset from it.
  UINT8 Length[2];
};
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4, "node header is 4 bytes");

// A subtype has meaning only together with its type: 0x01 is a hard drive under the media type but
// an end of instance under the end type. Compare both bytes.
constexpr UINT8 HARDWARE_DEVICE_PATH = 0x01;
constexpr UINT8 ACPI_DEVICE_PATH = 0x02;
constexpr UINT8 MESSAGING_DEVICE_PATH = 0x03;
constexpr UINT8 MEDIA_DEVICE_PATH = 0x04;
constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7F;
constexpr UINT8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xFF;
constexpr UINT8 END_INSTANCE_DEVICE_PATH_SUBTYPE = 0x01;
constexpr UINT8 MSG_MAC_ADDR_DP = 0x0B;
constexpr UINT8 MSG_IPv4_DP = 0x0C;
constexpr UINT8 MEDIA_HARDDRIVE_DP = 0x01;
constexpr UINT8 MEDIA_FILEPATH_DP = 0x04;
constexpr UINT8 END_DEVICE_PATH_LENGTH = 4;

// A placeholder for a routine whose parameters are not described. It keeps the slot one pointer
// wide, and must be cast to the real type before a call.
typedef VOID(EFIAPI *EFI_VOID_ROUTINE)();

typedef EFI_STATUS(EFIAPI *EFI_IMAGE_UNLOAD)(EFI_HANDLE ImageHandle);
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_ENTRY_POINT)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// The loaded-image protocol, revision 0x1000.
struct EFI_LOADED_IMAGE_PROTOCOL {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL *FilePath;
  VOID *Reserved;
  // The size is in bytes, not in characters, even when the options are CHAR16 text.
  UINT32 LoadOptionsSize;
  VOID *LoadOptions;
  VOID *ImageBase;
  // ImageBase ends at 36. Some 32-bit ABIs align a 64-bit member to 4 and would put it there;
  // alignas moves it to 40, where EFI has it.
  alignas(8) UINT64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  // Null when the image does not support being unloaded.
  EFI_IMAGE_UNLOAD Unload;
};
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, FilePath) == ByArch(16, 32), "loaded image layout");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == ByArch(32, 64), "loaded image layout");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageSize) == ByArch(40, 72), "loaded image layout");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageCodeType) == ByArch(48, 80), "loaded image layout");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload) == ByArch(56, 88), "loaded image layout");
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == ByArch(64, 96), "loaded image layout");

constexpr UINT32 EFI_LOADED_IMAGE_PROTOCOL_REVISION = 0x1000;

struct EFI_DRIVER_BINDING_PROTOCOL;
// Supported is only a test and may be called for many controllers, so it must leave the controller
// as it found it.
typedef EFI_STATUS(EFIAPI *EFI_DRIVER_BINDING_SUPPORTED)(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                                         EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
typedef EFI_STATUS(EFIAPI *EFI_DRIVER_BINDING_START)(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                                     EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
// With NumberOfChildren 0 the driver stops the controller itself; otherwise it stops just the
// children listed in ChildHandleBuffer.
typedef EFI_STATUS(EFIAPI *EFI_DRIVER_BINDING_STOP)(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                                    UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer);

// The EFI 1.10 driver-binding protocol.
struct EFI_DRIVER_BINDING_PROTOCOL {
  EFI_DRIVER_BINDING_SUPPORTED Supported;
  EFI_DRIVER_BINDING_START Start;
  EFI_DRIVER_BINDING_STOP Stop;
  // When several drivers could manage a controller, the firmware uses this to rank them, higher
  // values first.
  UINT32 Version;
  // Both handles are known only once the image runs, which is why ResetModuleGlobals clears them
  // and leaves the other members alone.
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DriverBindingHandle;
};
static_assert(sizeof(EFI_DRIVER_BINDING_PROTOCOL) == ByArch(24, 48), "driver binding layout");
static_assert(offsetof(EFI_DRIVER_BINDING_PROTOCOL, DriverBindingHandle) == ByArch(20, 40), "driver binding layout");

struct EFI_COMPONENT_NAME_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_COMPONENT_NAME_GET_DRIVER_NAME)(EFI_COMPONENT_NAME_PROTOCOL *This, CHAR8 *Language,
                                                               CHAR16 **DriverName);
// A null ChildHandle asks for the name of the controller itself rather than of one of its
// children.
typedef EFI_STATUS(EFIAPI *EFI_COMPONENT_NAME_GET_CONTROLLER_NAME)(EFI_COMPONENT_NAME_PROTOCOL *This,
                                                                   EFI_HANDLE ControllerHandle,
                                                                   EFI_HANDLE ChildHandle, CHAR8 *Language,
                                                                   CHAR16 **ControllerName);

// The EFI 1.10 component-name protocol (ISO 639-2 language codes).
struct EFI_COMPONENT_NAME_PROTOCOL {
  EFI_COMPONENT_NAME_GET_DRIVER_NAME GetDriverName;
  EFI_COMPONENT_NAME_GET_CONTROLLER_NAME GetControllerName;
  CHAR8 *SupportedLanguages;
};
static_assert(offsetof(EFI_COMPONENT_NAME_PROTOCOL, SupportedLanguages) == ByArch(8, 16), "component name layout");

// Driver configuration and diagnostics are installed by reference only.
struct EFI_DRIVER_CONFIGURATION_PROTOCOL {
  // The three routine slots put the language list at offset 12; in the diagnostics protocol below,
  // one slot puts it at 4.
  EFI_VOID_ROUTINE SetOptions;
  EFI_VOID_ROUTINE OptionsValid;
  EFI_VOID_ROUTINE ForceDefaults;
  CHAR8 *SupportedLanguages;
};
struct EFI_DRIVER_DIAGNOSTICS_PROTOCOL {
  EFI_VOID_ROUTINE RunDiagnostics;
  CHAR8 *SupportedLanguages;
};

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_TEXT_RESET)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN ExtendedVerification);
// The text must end with a null character. The parameter is not const, so a constant string needs
// a cast.
typedef EFI_STATUS(EFIAPI *EFI_TEXT_STRING)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String);
typedef EFI_STATUS(EFIAPI *EFI_TEXT_QUERY_MODE)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber,
                                                UINTN *Columns, UINTN *Rows);
typedef EFI_STATUS(EFIAPI *EFI_TEXT_SET_MODE)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber);
typedef EFI_STATUS(EFIAPI *EFI_TEXT_SET_ATTRIBUTE)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Attribute);
typedef EFI_STATUS(EFIAPI *EFI_TEXT_CLEAR_SCREEN)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_TEXT_SET_CURSOR_POSITION)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Column,
                                                         UINTN Row);
typedef EFI_STATUS(EFIAPI *EFI_TEXT_ENABLE_CURSOR)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Visible);

// Console text output; the module uses OutputString and SetAttribute.
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  EFI_TEXT_RESET Reset;
  EFI_TEXT_STRING OutputString;
  // Shares OutputString's type but prints nothing: it reports whether the device can show the
  // text.
  EFI_TEXT_STRING TestString;
  EFI_TEXT_QUERY_MODE QueryMode;
  EFI_TEXT_SET_MODE SetMode;
  EFI_TEXT_SET_ATTRIBUTE SetAttribute;
  EFI_TEXT_CLEAR_SCREEN ClearScreen;
  EFI_TEXT_SET_CURSOR_POSITION SetCursorPosition;
  EFI_TEXT_ENABLE_CURSOR EnableCursor;
  VOID *Mode;
};
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, SetAttribute) == ByArch(20, 40), "text output layout");
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, Mode) == ByArch(36, 72), "text output layout");

// The values combine bits: 1 blue, 2 green, 4 red, 8 bright. Cyan is 1 + 2 = 3 and yellow is 8 + 4
// + 2 = 0x0E. White on blue is therefore 0x0F | 0x10 = 0x1F. A background has no bright bit and
// must stay at 7 or below.
constexpr UINTN EFI_BLACK = 0x00;
constexpr UINTN EFI_BLUE = 0x01;
constexpr UINTN EFI_GREEN = 0x02;
constexpr UINTN EFI_CYAN = 0x03;
constexpr UINTN EFI_RED = 0x04;
constexpr UINTN EFI_LIGHTGRAY = 0x07;
constexpr UINTN EFI_LIGHTGREEN = 0x0A;
constexpr UINTN EFI_LIGHTCYAN = 0x0B;
constexpr UINTN EFI_LIGHTRED = 0x0C;
constexpr UINTN EFI_YELLOW = 0x0E;
constexpr UINTN EFI_WHITE = 0x0F;
// A text attribute: foreground colour in bits 0-3, background (EFI_BLACK to EFI_LIGHTGRAY) in bits 4-6.
constexpr UINTN EfiTextAttribute(UINTN Foreground, UINTN Background) { return Foreground | (Background << 4); }

// One key stroke: a scan code for keys without a character, else the character.
struct EFI_INPUT_KEY {
  // Zero when the key has a character, so test this member before taking UnicodeChar as the input.
  UINT16 ScanCode;
  CHAR16 UnicodeChar;
};
static_assert(sizeof(EFI_INPUT_KEY) == 4, "input key layout");

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_INPUT_RESET)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, BOOLEAN ExtendedVerification);
// Does not wait: with no key pending it returns EFI_NOT_READY. To block, wait on WaitForKey first.
typedef EFI_STATUS(EFIAPI *EFI_INPUT_READ_KEY)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, EFI_INPUT_KEY *Key);

// Console text input.
struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
  EFI_INPUT_RESET Reset;
  EFI_INPUT_READ_KEY ReadKeyStroke;
  EFI_EVENT WaitForKey;
};
static_assert(offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, WaitForKey) == ByArch(8, 16), "text input layout");

struct EFI_SERIAL_IO_PROTOCOL;
// BufferSize goes both ways: the bytes to send on entry, the bytes actually written on return,
// which can be fewer after a timeout.
typedef EFI_STATUS(EFIAPI *EFI_SERIAL_WRITE)(EFI_SERIAL_IO_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);

// A serial port; only Write is used, the other routines are kept as untyped slots.
struct EFI_SERIAL_IO_PROTOCOL {
  // This revision has 4 bytes, unlike the 8-byte one of the file protocols, so Write lies at 4 + 4
  // * 4 = 20.
  UINT32 Revision;
  EFI_VOID_ROUTINE Reset;
  EFI_VOID_ROUTINE SetAttributes;
  EFI_VOID_ROUTINE SetControl;
  EFI_VOID_ROUTINE GetControl;
  EFI_SERIAL_WRITE Write;
  EFI_VOID_ROUTINE Read;
  VOID *Mode;
};
static_assert(offsetof(EFI_SERIAL_IO_PROTOCOL, Write) == ByArch(20, 40), "serial I/O layout");
static_assert(offsetof(EFI_SERIAL_IO_PROTOCOL, Mode) == ByArch(28, 56), "serial I/O layout");

struct EFI_FILE_PROTOCOL;
typedef EFI_FILE_PROTOCOL *EFI_FILE_HANDLE;
// FileName is resolved relative to This, which may be a directory or a file. Attributes matter
// only when the call creates a file.
typedef EFI_STATUS(EFIAPI *EFI_FILE_OPEN)(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, CHAR16 *FileName,
                                          UINT64 OpenMode, UINT64 Attributes);
typedef EFI_STATUS(EFIAPI *EFI_FILE_CLOSE)(EFI_FILE_PROTOCOL *This);
// Closes the handle even when the file could not be deleted, so This must not be used or closed
// afterwards.
typedef EFI_STATUS(EFIAPI *EFI_FILE_DELETE)(EFI_FILE_PROTOCOL *This);
// BufferSize returns the bytes read, and 0 with success means the end. On a directory each call
// returns one whole EFI_FILE_INFO entry; if the buffer is too small, the call fails and BufferSize
// holds the size needed.
typedef EFI_STATUS(EFIAPI *EFI_FILE_READ)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FILE_WRITE)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FILE_GET_POSITION)(EFI_FILE_PROTOCOL *This, UINT64 *Position);
// A position with all 64 bits set moves to the end of the file. A directory accepts only 0, which
// restarts its listing.
typedef EFI_STATUS(EFIAPI *EFI_FILE_SET_POSITION)(EFI_FILE_PROTOCOL *This, UINT64 Position);
// A first call with a buffer that is too small returns the needed size in BufferSize; a second
// call with that much memory gets the data.
typedef EFI_STATUS(EFIAPI *EFI_FILE_GET_INFO)(EFI_FILE_PROTOCOL *This, EFI_GUID *InformationType, UINTN *BufferSize,
                                              VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FILE_SET_INFO)(EFI_FILE_PROTOCOL *This, EFI_GUID *InformationType, UINTN BufferSize,
                                              VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FILE_FLUSH)(EFI_FILE_PROTOCOL *This);

// A file or directory opened on a simple file system.
struct EFI_FILE_PROTOCOL {
  // The 8-byte revision puts Open at 8, Read three pointers later at 20, and Flush at 8 + 9 * 4 =
  // 44.
  UINT64 Revision;
  EFI_FILE_OPEN Open;
  EFI_FILE_CLOSE Close;
  EFI_FILE_DELETE Delete;
  EFI_FILE_READ Read;
  EFI_FILE_WRITE Write;
  EFI_FILE_GET_POSITION GetPosition;
  EFI_FILE_SET_POSITION SetPosition;
  EFI_FILE_GET_INFO GetInfo;
  EFI_FILE_SET_INFO SetInfo;
  EFI_FILE_FLUSH Flush;
};
static_assert(offsetof(EFI_FILE_PROTOCOL, Open) == 8, "file protocol layout");
static_assert(offsetof(EFI_FILE_PROTOCOL, Read) == ByArch(20, 32), "file protocol layout");
static_assert(offsetof(EFI_FILE_PROTOCOL, Flush) == ByArch(44, 80), "file protocol layout");

constexpr UINT64 EFI_FILE_MODE_READ = 0x1;
constexpr UINT64 EFI_FILE_MODE_WRITE = 0x2;
// Bit 63, so the mode has to stay a 64-bit value all the way to Open. Creation needs read and
// write as well: 0x8000000000000003.
constexpr UINT64 EFI_FILE_MODE_CREATE = 0x8000000000000000ull;
constexpr UINT64 EFI_FILE_DIRECTORY = 0x10;

// What GetInfo with the file-system information GUID returns about a volume.
struct EFI_FILE_SYSTEM_INFO {
  UINT64 Size;
  BOOLEAN ReadOnly;
  // ReadOnly takes only byte 8. With 4-byte alignment this member would land at 12; alignas places
  // it at 16.
  alignas(8) UINT64 VolumeSize;
  UINT64 FreeSpace;
  UINT32 BlockSize;
  // The label runs on past this one element, so sizeof is not the size to allocate. The text
  // starts at 36, and Size tells how long the whole entry is.
  CHAR16 VolumeLabel[1];
};
static_assert(offsetof(EFI_FILE_SYSTEM_INFO, VolumeSize) == 16, "file system info layout");
static_assert(offsetof(EFI_FILE_SYSTEM_INFO, FreeSpace) == 24, "file system info layout");
static_assert(offsetof(EFI_FILE_SYSTEM_INFO, VolumeLabel) == 36, "file system info layout");

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL;
// Root receives an open handle to the volume's top directory, which the caller has to close.
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_FILE_SYSTEM_OPEN_VOLUME)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This,
                                                              EFI_FILE_PROTOCOL **Root);

// The simple file system of a device.
struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
  UINT64 Revision;
  EFI_SIMPLE_FILE_SYSTEM_OPEN_VOLUME OpenVolume;
};
static_assert(offsetof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume) == 8, "file system layout");

// One entry of OpenProtocolInformation.
struct EFI_OPEN_PROTOCOL_INFORMATION_ENTRY {
  // The agent is the image that opened the protocol; the controller is the one it was opened for.
  EFI_HANDLE AgentHandle;
  EFI_HANDLE ControllerHandle;
  UINT32 Attributes;
  UINT32 OpenCount;
};
static_assert(sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY) == ByArch(16, 24), "open information layout");
static_assert(offsetof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY, Attributes) == ByArch(8, 16), "open information layout");

// Calendar time as GetTime returns it.
struct EFI_TIME {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  // Fills byte 7, so that Nanosecond starts at 8.
  UINT8 Pad1;
  UINT32 Nanosecond;
  // Signed minutes relative to UTC; 2047 means that no zone is set and the time is local.
  INT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
};
static_assert(sizeof(EFI_TIME) == 16, "EFI_TIME layout");
static_assert(offsetof(EFI_TIME, Nanosecond) == 8, "EFI_TIME layout");
static_assert(offsetof(EFI_TIME, TimeZone) == 12, "EFI_TIME layout");

// One entry that Read on an open directory returns: the file's sizes, times, attributes and name.
struct EFI_FILE_INFO {
  UINT64 Size;  // of the whole entry, name and terminator included
  UINT64 FileSize;
  UINT64 PhysicalSize;
  EFI_TIME CreateTime;
  EFI_TIME LastAccessTime;
  EFI_TIME ModificationTime;
  // Test EFI_FILE_DIRECTORY here to tell a directory from a file.
  UINT64 Attribute;
  // The name runs on past this one element. A five-character name needs 80 + 2 * (5 + 1) = 92
  // bytes, the terminator included.
  CHAR16 FileName[1];
};
// Three 8-byte sizes give 24, and three 16-byte times bring Attribute to 72. These offsets are
// already multiples of 8, so no alignas is needed.
static_assert(offsetof(EFI_FILE_INFO, CreateTime) == 24, "file info layout");
static_assert(offsetof(EFI_FILE_INFO, Attribute) == 72, "file info layout");
static_assert(offsetof(EFI_FILE_INFO, FileName) == 80, "file info layout");

struct EFI_TIME_CAPABILITIES {
  // In counts per second: 1 stands for a clock that reports whole seconds.
  UINT32 Resolution;
  UINT32 Accuracy;
  // True when setting the time clears whatever lies below that resolution.
  BOOLEAN SetsToZero;
};
