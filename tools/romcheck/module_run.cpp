// One run of the module on the host: a fresh fake firmware with the image's
// window mapped so that it ends at 4 GiB, the stand-in service started first,
// the module loaded and started as the firmware would, both tests run through
// the service's front end, and the module unloaded again.
#include "fake/fake_firmware.h"
#include "host/devpath_bytes.h"
#include "host/module_host.h"
#include "lib/flash.h"
#include "service/test_support_service.h"
#include "tools/romcheck/romcheck.h"

#include <algorithm>
#include <cstdio>

namespace romcheck {

namespace {

const char16_t MODULE_FILE_PATH[] = u"\\EFI\\diags\\BootRom.efi";
constexpr UINTN EXPECTED_TESTS = 2;

// Returns a status in its full width: 0x and 8 hexadecimal digits on IA32, 16 on x86-64.
std::string StatusHex(EFI_STATUS Status) {
  char Text[19];
  std::snprintf(Text, sizeof Text, "0x%0*llX", static_cast<int>(2 * sizeof(EFI_STATUS)),
                static_cast<unsigned long long>(Status));
  return Text;
}

// Returns a NUL-terminated UCS-2 text as UTF-8; NULL gives the empty text, a lone surrogate U+FFFD.
std::string Utf8Of(const CHAR16 *Text) {
  std::string Result;
  if (Text == nullptr) {
    return Result;
  }
  for (; *Text != 0; ++Text) {
    UINT32 C = *Text;
    if (C >= 0xD800 && C <= 0xDFFF) {
      if (C <= 0xDBFF && Text[1] >= 0xDC00 && Text[1] <= 0xDFFF) {
        C = 0x10000 + ((C - 0xD800) << 10) + (Text[1] - 0xDC00);
        ++Text;
      } else {
        C = 0xFFFD;
      }
    }
    if (C < 0x80) {
      Result.push_back(static_cast<char>(C));
    } else if (C < 0x800) {
      Result.push_back(static_cast<char>(0xC0 | (C >> 6)));
      Result.push_back(static_cast<char>(0x80 | (C & 0x3F)));
    } else if (C < 0x10000) {
      Result.push_back(static_cast<char>(0xE0 | (C >> 12)));
      Result.push_back(static_cast<char>(0x80 | ((C >> 6) & 0x3F)));
      Result.push_back(static_cast<char>(0x80 | (C & 0x3F)));
    } else {
      Result.push_back(static_cast<char>(0xF0 | (C >> 18)));
      Result.push_back(static_cast<char>(0x80 | ((C >> 12) & 0x3F)));
      Result.push_back(static_cast<char>(0x80 | ((C >> 6) & 0x3F)));
      Result.push_back(static_cast<char>(0x80 | (C & 0x3F)));
    }
  }
  return Result;
}

// Returns slot Index of the service's table as the routine type ROUTINE.
template <typename ROUTINE>
ROUTINE Slot(TEST_SUPPORT_PROTOCOL *Service, UINTN Index) {
  return reinterpret_cast<ROUTINE>(Service->Slot[Index]);
}

// Reads the module's results and its "firmware-version" attribute from the service into *Report;
// returns false with a reason when a test did not run or ran more than once.
bool CollectResults(TEST_SUPPORT_PROTOCOL *Service, EFI_HANDLE Module, RunReport *Report, std::string *Error) {
  UINTN Count = Slot<TS_RESULT_COUNT>(Service, TS_SLOT_RESULT_COUNT)();
  for (UINTN Index = 0; Index < Count; ++Index) {
    TS_RESULT Result;
    if (Slot<TS_GET_RESULT>(Service, TS_SLOT_GET_RESULT)(Index, &Result) != EFI_SUCCESS ||
        Result.ModuleHandle != reinterpret_cast<UINTN>(Module)) {
      continue;
    }
    TestOutcome Outcome;
    Outcome.Number = Result.TestId;
    Outcome.Name = Utf8Of(Result.TestName);
    Outcome.Code = Result.ReturnedCode;
    Outcome.Pass = Result.ReturnedCode == 0;
    if (!Outcome.Pass) {
      const CHAR16 *Message = nullptr;
      if (Slot<TS_FIND_ERROR_MESSAGE>(Service, TS_SLOT_FIND_ERROR_MESSAGE)(Module, Result.ReturnedCode,
                                                                          &Message) == EFI_SUCCESS) {
        Outcome.Message = Utf8Of(Message);
      } else {
        Outcome.Message = "(no message for this code)";
      }
    }
    Report->Tests.push_back(Outcome);
  }
  if (Report->Tests.size() != EXPECTED_TESTS) {
    *Error = "the service ran " + std::to_string(Report->Tests.size()) + " of the module's tests, expected " +
             std::to_string(EXPECTED_TESTS);
    return false;
  }
  for (UINTN Index = 0; Index < EXPECTED_TESTS; ++Index) {
    if (Report->Tests[Index].Number != Index + 1) {
      *Error = "the service's results are not tests 1 and 2 in order";
      return false;
    }
  }
  CHAR16 Value[TS_ATTRIBUTE_VALUE_CHARS];
  UINTN Chars = TS_ATTRIBUTE_VALUE_CHARS;
  if (Slot<TS_GET_CONTEXT_ATTRIBUTE>(Service, TS_SLOT_GET_CONTEXT_ATTRIBUTE)(Module, u"firmware-version", Value,
                                                                             &Chars) == EFI_SUCCESS) {
    Value[TS_ATTRIBUTE_VALUE_CHARS - 1] = 0;
    Report->FirmwareVersion = Utf8Of(Value);
  }
  return true;
}

}  // namespace

// Loads, runs and unloads the module once on a fresh fake firmware; returns true with the results in
// *Report, or false with the step that failed in *Error.
bool RunModule(const FlashWindow &Window, const VariablePresets &Presets, RunReport *Report, std::string *Error) {
  *Report = RunReport{};
  TestBed Bed;
  fake::FakeFirmware &Firmware = Bed.Firmware;
  Firmware.MapFlash(Window.Size(), WindowByte, &Window);
  Firmware.ClearFlashReads();
  if (Presets.BiosVersion) {
    Firmware.SetAsciiVariable(u"bios-version", gDiagsVariableGuid, *Presets.BiosVersion);
  }
  if (Presets.RuntimeFiles) {
    Firmware.SetAsciiVariable(u"runtime-files", gDiagsVariableGuid, *Presets.RuntimeFiles);
  }

  EFI_HANDLE Disk = Firmware.AddBootDevice(DiskDevicePath());
  EFI_STATUS Status = EFI_SUCCESS;
  EFI_HANDLE ServiceImage = Bed.StartService(Disk, &Status);
  if (Status != EFI_SUCCESS) {
    *Error = "the test-support service did not start: " + StatusHex(Status);
    return false;
  }
  TEST_SUPPORT_PROTOCOL *Service = Bed.ServiceProtocol(ServiceImage);
  if (Service == nullptr) {
    *Error = "the test-support service installed no protocol";
    return false;
  }

  EFI_HANDLE Module = Bed.LoadModule(Disk, MODULE_FILE_PATH);
  Status = Firmware.Start(Module);
  if (Status != EFI_SUCCESS) {
    *Error = "the module's entry point returned " + StatusHex(Status);
    return false;
  }
  Slot<TS_CLEAR_RESULTS>(Service, TS_SLOT_CLEAR_RESULTS)();
  Status = Slot<TS_RUN_TESTS>(Service, TS_SLOT_RUN_TESTS)(Module);
  if (Status != EFI_SUCCESS) {
    *Error = "the service could not run the module's tests: " + StatusHex(Status);
    return false;
  }
  if (!CollectResults(Service, Module, Report, Error)) {
    return false;
  }

  Status = Firmware.Unload(Module);
  if (Status != EFI_SUCCESS) {
    *Error = "unloading the module failed: " + StatusHex(Status);
    return false;
  }
  if (Slot<TS_CONTEXT_COUNT>(Service, TS_SLOT_CONTEXT_COUNT)() != 0 ||
      Slot<TS_REGISTRATION_COUNT>(Service, TS_SLOT_REGISTRATION_COUNT)() != 0) {
    *Error = "the module left its context or its registration with the service after unloading";
    return false;
  }
  // The module's walk stays inside the window, which is all that was read of the file; a read
  // outside it would have seen erased flash instead of the file's bytes.
  if (Firmware.FlashReadsOutsideWindow() != 0) {
    *Error = "the module read outside the boot flash window from 0xFFE00000";
    return false;
  }
  Report->ReadsOutsideImage = Firmware.FlashReadsOutsideImage();
  // A read that goes on where the one before it ended joins its range here already, as the merge
  // would join it, so that a header read word by word is one range.
  for (const fake::FakeFirmware::FlashRead &Read : Firmware.FlashReads()) {
    std::vector<FlashRange> &Ranges = Report->FlashReads;
    if (Ranges.empty() || static_cast<uint64_t>(Ranges.back().Address) + Ranges.back().Data.size() != Read.Address) {
      Ranges.push_back({Read.Address, {}});
    }
    for (UINT8 Byte = 0; Byte < Read.Width; ++Byte) {
      Ranges.back().Data.push_back(static_cast<UINT8>(Read.Value >> (8 * Byte)));
    }
  }
  Report->FlashReads = MergeFlashRanges(Report->FlashReads);
  return true;
}

// Sorts the ranges by address and joins those that touch or overlap; returns the result.
std::vector<FlashRange> MergeFlashRanges(std::vector<FlashRange> Ranges) {
  std::stable_sort(Ranges.begin(), Ranges.end(),
                   [](const FlashRange &A, const FlashRange &B) { return A.Address < B.Address; });
  std::vector<FlashRange> Merged;
  for (FlashRange &Range : Ranges) {
    if (!Merged.empty()) {
      FlashRange &Last = Merged.back();
      uint64_t LastEnd = static_cast<uint64_t>(Last.Address) + Last.Data.size();
      uint64_t End = static_cast<uint64_t>(Range.Address) + Range.Data.size();
      if (Range.Address <= LastEnd) {
        if (End > LastEnd) {
          Last.Data.insert(Last.Data.end(), Range.Data.end() - static_cast<std::ptrdiff_t>(End - LastEnd),
                           Range.Data.end());
        }
        continue;
      }
    }
    Merged.push_back(std::move(Range));
  }
  return Merged;
}

// Returns EXIT_TEST_FAILED when any test failed, else EXIT_ALL_PASSED.
int ExitStatusOf(const RunReport &Report) {
  for (const TestOutcome &Test : Report.Tests) {
    if (!Test.Pass) {
      return EXIT_TEST_FAILED;
    }
  }
  return EXIT_ALL_PASSED;
}

}  // namespace romcheck
