// Sending the report pair to the server named by report-url, through the
// firmware's HTTP protocol: one child of the first card's HTTP service, one PUT
// a file, each answer waited for by polling, every wait counted against one
// bound.
#include "emulator/launcher/upload.h"

#include "efi_network.h"
#include "emulator/launcher/machine_line.h"
#include "emulator/launcher/report.h"
#include "emulator/launcher/screen.h"
#include "text_buffer/text_buffer.h"

namespace {

CHAR8 gUploadBody[REPORT_BYTES_MAX];
constexpr UINTN URL_CHARS = 512;
CHAR16 gUploadUrl[URL_CHARS];
constexpr UINTN HOST_CHARS = 256;
CHAR8 gHostValue[HOST_CHARS];
alignas(8) UINT8 gInterfaceInfo[sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO) + 512];

constexpr UINTN TPL_CALLBACK = 8;
constexpr UINT32 POLL_STEP = 10000;     // microseconds between polls of an answer
constexpr UINT32 ADDRESS_STEP = 100000;  // microseconds between looks at the card's address
constexpr UINT32 HTTP_TIMEOUT_MILLISECONDS = 5000;
static_assert(UPLOAD_ANSWER_WAIT == 10000000 && UPLOAD_ADDRESS_WAIT == 10000000 && UPLOAD_TIME_MAX == 30000000,
              "the reasons name 10 s and 30 s");

// The HTTP status code of each value of EFI_HTTP_STATUS_CODE, in the order the UEFI specification
// numbers them (308 was added last).
constexpr UINT16 HTTP_CODES[] = {0,   100, 101, 200, 201, 202, 203, 204, 205, 206, 300, 301, 302, 303,
                                 304, 305, 307, 400, 401, 402, 403, 404, 405, 406, 407, 408, 409, 410,
                                 411, 412, 413, 414, 415, 416, 417, 500, 501, 502, 503, 504, 505, 308};
static_assert(ARRAY_SIZE(HTTP_CODES) == 42, "one code per status the protocol names");

// The microseconds an upload has waited, against UPLOAD_TIME_MAX.
struct UPLOAD_CLOCK {
  UINT32 Spent;
};

// Stalls Microseconds, unless that would pass the upload's bound; returns whether it stalled.
BOOLEAN Wait(EFI_BOOT_SERVICES *Boot, UPLOAD_CLOCK *Clock, UINT32 Microseconds) {
  if (Clock->Spent >= UPLOAD_TIME_MAX || UPLOAD_TIME_MAX - Clock->Spent < Microseconds) {
    return FALSE;
  }
  Boot->Stall(Microseconds);
  Clock->Spent += Microseconds;
  return TRUE;
}

// Waits until Event is signalled, polling Http, for at most UPLOAD_ANSWER_WAIT; returns EFI_SUCCESS,
// EFI_TIMEOUT, or the error of CheckEvent.
EFI_STATUS AwaitToken(EFI_BOOT_SERVICES *Boot, EFI_HTTP_PROTOCOL *Http, EFI_EVENT Event, UPLOAD_CLOCK *Clock) {
  for (UINT32 Waited = 0;; Waited += POLL_STEP) {
    Http->Poll(Http);
    EFI_STATUS Status = Boot->CheckEvent(Event);
    if (Status != EFI_NOT_READY) {
      return EFI_ERROR(Status) ? Status : EFI_SUCCESS;
    }
    if (Waited >= UPLOAD_ANSWER_WAIT || !Wait(Boot, Clock, POLL_STEP)) {
      return EFI_TIMEOUT;
    }
  }
}

// Hands Token to Call (the HTTP protocol's Request or Response) and waits for it to complete; *Taken
// says whether the firmware took it. Returns the token's status (a server's error status counts as
// success: its code comes with it), the call's failure, or EFI_TIMEOUT once the token is cancelled;
// *Reason says which, with Refusal (the call failed) or Failure (the token did).
EFI_STATUS Exchange(EFI_BOOT_SERVICES *Boot, EFI_HTTP_PROTOCOL *Http, EFI_HTTP_REQUEST Call, EFI_HTTP_TOKEN *Token,
                    UPLOAD_CLOCK *Clock, const CHAR8 *Refusal, const CHAR8 *Failure, BOOLEAN *Taken,
                    const CHAR8 **Reason) {
  *Reason = Refusal;
  EFI_STATUS Status = Call(Http, Token);
  *Taken = Status == EFI_SUCCESS;
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  *Reason = "no answer from the server within 10 s";
  Status = AwaitToken(Boot, Http, Token->Event, Clock);
  if (Status == EFI_TIMEOUT) {
    Http->Cancel(Http, Token);
    return Status;
  }
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  *Reason = Failure;
  return Token->Status == EFI_HTTP_ERROR ? EFI_SUCCESS : Token->Status;
}

// Copies the host (and port) of an http:// URL into gHostValue; returns FALSE when it has none.
BOOLEAN HostOf(const CHAR8 *Url) {
  constexpr CHAR8 SCHEME[] = "http://";
  UINTN Index = 0;
  for (; SCHEME[Index] != '\0'; ++Index) {
    if (Url[Index] != SCHEME[Index]) {
      return FALSE;
    }
  }
  UINTN Length = 0;
  while (Url[Index + Length] != '\0' && Url[Index + Length] != '/' && Length + 1 < HOST_CHARS) {
    gHostValue[Length] = Url[Index + Length];
    ++Length;
  }
  gHostValue[Length] = '\0';
  return Length != 0 && Url[Index + Length] == '/';
}

// Writes Url and Name into gUploadUrl as UCS-2; returns FALSE when they do not fit.
BOOLEAN FileUrl(const CHAR8 *Url, const CHAR8 *Name) {
  UINTN Length = 0;
  const CHAR8 *Parts[] = {Url, Name};
  for (const CHAR8 *Part : Parts) {
    for (const CHAR8 *Char = Part; *Char != '\0'; ++Char) {
      if (Length + 1 >= URL_CHARS) {
        return FALSE;
      }
      gUploadUrl[Length++] = static_cast<CHAR16>(*Char);
    }
  }
  gUploadUrl[Length] = u'\0';
  return TRUE;
}

// Returns whether four address bytes are all zero: no address.
BOOLEAN NoAddress(const EFI_IPv4_ADDRESS &Address) {
  return Address.Addr[0] == 0 && Address.Addr[1] == 0 && Address.Addr[2] == 0 && Address.Addr[3] == 0;
}

// Reads the card's IPv4 interface information into gInterfaceInfo; returns GetData's status.
EFI_STATUS ReadInterface(EFI_IP4_CONFIG2_PROTOCOL *Config) {
  UINTN Size = sizeof(gInterfaceInfo);
  return Config->GetData(Config, Ip4Config2DataTypeInterfaceInfo, &Size, gInterfaceInfo);
}

// Reads the card's MAC address into Mac (6 bytes, *HasMac) and, when the card has no IPv4 address,
// asks for one by DHCP and waits for it. A card without an IPv4 configuration is left to the HTTP
// service. Returns EFI_SUCCESS or the failure, with *Reason saying it.
EFI_STATUS CardAddress(EFI_BOOT_SERVICES *Boot, EFI_HANDLE Card, UINT8 *Mac, BOOLEAN *HasMac, UPLOAD_CLOCK *Clock,
                       const CHAR8 **Reason) {
  EFI_IP4_CONFIG2_PROTOCOL *Config = nullptr;
  if (Boot->HandleProtocol(Card, &gEfiIp4Config2ProtocolGuid, reinterpret_cast<VOID **>(&Config)) != EFI_SUCCESS) {
    return EFI_SUCCESS;
  }
  const auto *Info = reinterpret_cast<const EFI_IP4_CONFIG2_INTERFACE_INFO *>(gInterfaceInfo);
  *Reason = "the card's IPv4 configuration could not be read";
  EFI_STATUS Status = ReadInterface(Config);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  if (Info->HwAddressSize >= 6 && Info->HwAddressSize <= sizeof(Info->HwAddress.Addr)) {
    for (UINTN Index = 0; Index < 6; ++Index) {
      Mac[Index] = Info->HwAddress.Addr[Index];
    }
    *HasMac = TRUE;
  }
  if (!NoAddress(Info->StationAddress)) {
    return EFI_SUCCESS;
  }
  EFI_IP4_CONFIG2_POLICY Policy = Ip4Config2PolicyDhcp;
  *Reason = "the card would not ask for an address by DHCP";
  Status = Config->SetData(Config, Ip4Config2DataTypePolicy, sizeof(Policy), &Policy);
  if (Status != EFI_SUCCESS && Status != EFI_NOT_READY) {
    return Status;
  }
  *Reason = "no address from DHCP within 10 s";
  for (UINT32 Waited = 0; Waited < UPLOAD_ADDRESS_WAIT; Waited += ADDRESS_STEP) {
    if (!Wait(Boot, Clock, ADDRESS_STEP)) {
      break;
    }
    if (ReadInterface(Config) == EFI_SUCCESS && !NoAddress(Info->StationAddress)) {
      return EFI_SUCCESS;
    }
  }
  return EFI_TIMEOUT;
}

// Sends one PUT of Length bytes of gUploadBody to gUploadUrl and waits for the answer. Returns
// EFI_SUCCESS with the server's code in *Code, or the failure with *Reason saying where it failed;
// *Sent is set once the firmware has taken the request, which may then have reached the server.
EFI_STATUS PutOnce(EFI_BOOT_SERVICES *Boot, EFI_HTTP_PROTOCOL *Http, UINTN Length, const CHAR8 *Type, UINT32 *Code,
                   BOOLEAN *Sent, UPLOAD_CLOCK *Clock, const CHAR8 **Reason) {
  EFI_EVENT Event = nullptr;
  *Reason = "CreateEvent failed";
  EFI_STATUS Status = Boot->CreateEvent(0, TPL_CALLBACK, nullptr, nullptr, &Event);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  CHAR8 LengthText[12];
  TEXT_BUFFER Text;
  TextStart(&Text, LengthText, sizeof(LengthText));
  TextDecimal(&Text, static_cast<UINT32>(Length), 1);
  CHAR8 HostName[] = "Host";
  CHAR8 TypeName[] = "Content-Type";
  CHAR8 LengthName[] = "Content-Length";
  EFI_HTTP_HEADER Headers[] = {{HostName, gHostValue}, {TypeName, const_cast<CHAR8 *>(Type)}, {LengthName, LengthText}};
  EFI_HTTP_REQUEST_DATA RequestData = {HttpMethodPut, gUploadUrl};
  EFI_HTTP_MESSAGE Request = {};
  Request.Data.Request = &RequestData;
  Request.HeaderCount = ARRAY_SIZE(Headers);
  Request.Headers = Headers;
  Request.BodyLength = Length;
  Request.Body = gUploadBody;
  EFI_HTTP_TOKEN Token = {Event, EFI_NOT_READY, &Request};
  EFI_HTTP_RESPONSE_DATA ResponseData = {HTTP_STATUS_UNSUPPORTED_STATUS};
  EFI_HTTP_MESSAGE Response = {};
  Response.Data.Response = &ResponseData;
  Status = Exchange(Boot, Http, Http->Request, &Token, Clock, "the firmware would not send the request",
                    "the request did not reach the server", Sent, Reason);
  if (Status == EFI_SUCCESS) {
    BOOLEAN Taken = FALSE;
    Token.Status = EFI_NOT_READY;
    Token.Message = &Response;
    Status = Exchange(Boot, Http, Http->Response, &Token, Clock, "the firmware would not read the answer",
                      "the answer could not be read", &Taken, Reason);
    if (Response.Headers != nullptr) {
      Boot->FreePool(Response.Headers);
    }
    if (Response.Body != nullptr) {
      Boot->FreePool(Response.Body);
    }
  }
  Boot->CloseEvent(Event);
  if (Status == EFI_TIMEOUT && Clock->Spent + POLL_STEP > UPLOAD_TIME_MAX) {
    *Reason = "no answer from the server before the upload's 30 s were up";
  }
  if (Status == EFI_SUCCESS) {
    *Code = ResponseData.StatusCode < ARRAY_SIZE(HTTP_CODES) ? HTTP_CODES[ResponseData.StatusCode] : 0;
    if (*Code == 0) {
      *Reason = "the server's answer has a status the firmware does not name";
      return EFI_PROTOCOL_ERROR;
    }
  }
  return Status;
}

// Notes in File why it did not arrive: Reason, then " (" Status ")" when Status is set.
VOID NoteReason(UPLOAD_FILE *File, const CHAR8 *Reason, EFI_STATUS Status) {
  TEXT_BUFFER Text;
  TextStart(&Text, File->Reason, sizeof(File->Reason));
  TextAscii(&Text, Reason);
  if (Status != EFI_SUCCESS) {
    TextAscii(&Text, " (");
    TextStatus(&Text, Status);
    TextAscii(&Text, ")");
  }
}

// Sends one report file with up to UPLOAD_ATTEMPTS tries; fills File.
VOID SendFile(EFI_BOOT_SERVICES *Boot, EFI_HTTP_PROTOCOL *Http, const CHAR8 *Url, UINTN Length, const CHAR8 *Type,
              UPLOAD_FILE *File, UPLOAD_CLOCK *Clock) {
  if (!FileUrl(Url, File->Name)) {
    File->Status = EFI_BAD_BUFFER_SIZE;
    NoteReason(File, "the file's URL is too long", File->Status);
    return;
  }
  BOOLEAN SentBefore = FALSE;
  for (UINT32 Attempt = 1; Attempt <= UPLOAD_ATTEMPTS; ++Attempt) {
    File->Attempts = Attempt;
    const CHAR8 *Reason = nullptr;
    UINT32 Code = 0;
    BOOLEAN Sent = FALSE;
    EFI_STATUS Status = PutOnce(Boot, Http, Length, Type, &Code, &Sent, Clock, &Reason);
    File->Status = Status;
    File->HttpStatus = Status == EFI_SUCCESS ? Code : 0;
    File->Reason[0] = '\0';
    // A try whose answer was lost may still have delivered the file: the server then refuses the
    // next try as a name it holds, and the file is there.
    File->Earlier = Status == EFI_SUCCESS && Code == 409 && SentBefore;
    if (Status == EFI_SUCCESS && UploadArrived(File)) {
      return;
    }
    // Only a request that went out and got no answer may have delivered the file unseen.
    SentBefore = SentBefore || (Sent && Status != EFI_SUCCESS);
    if (Status == EFI_SUCCESS) {
      TEXT_BUFFER Text;
      TextStart(&Text, File->Reason, sizeof(File->Reason));
      TextAscii(&Text, "the server answered ");
      TextDecimal(&Text, Code, 1);
      TextAscii(&Text, Code == 409 ? ": a report of that name is there already" : "");
      // The server has had its say; only its own trouble (5xx) is worth another try.
      if (Code < 500) {
        return;
      }
    } else {
      NoteReason(File, Reason, Status);
    }
    if (Attempt < UPLOAD_ATTEMPTS && !Wait(Boot, Clock, UPLOAD_RETRY_WAIT)) {
      return;
    }
  }
}

// Finds the first handle with the HTTP service; returns LocateHandleBuffer's status.
EFI_STATUS FindCard(EFI_BOOT_SERVICES *Boot, EFI_HANDLE *Card) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = Boot->LocateHandleBuffer(ByProtocol, &gEfiHttpServiceBindingProtocolGuid, nullptr, &Count,
                                               &Handles);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  if (Count == 0) {
    Status = EFI_NOT_FOUND;
  } else {
    *Card = Handles[0];
  }
  Boot->FreePool(Handles);
  return Status;
}

// Sends both files through a new HTTP child of the card; returns the status of the first failing step
// before any file was sent, with *Reason saying it.
EFI_STATUS SendThroughCard(EFI_BOOT_SERVICES *Boot, EFI_HANDLE Card, const CHAR8 *Url, const RUN_RECORD *Record,
                           UINT32 Number, UPLOAD_OUTCOME *Outcome, UPLOAD_CLOCK *Clock, const CHAR8 **Reason) {
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  *Reason = "the card's HTTP service could not be opened";
  EFI_STATUS Status =
      Boot->HandleProtocol(Card, &gEfiHttpServiceBindingProtocolGuid, reinterpret_cast<VOID **>(&Binding));
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  EFI_HANDLE Child = nullptr;
  *Reason = "the card's HTTP service made no connection for the upload";
  Status = Binding->CreateChild(Binding, &Child);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  EFI_HTTP_PROTOCOL *Http = nullptr;
  Status = Boot->HandleProtocol(Child, &gEfiHttpProtocolGuid, reinterpret_cast<VOID **>(&Http));
  if (Status == EFI_SUCCESS) {
    EFI_HTTPv4_ACCESS_POINT Access = {};
    Access.UseDefaultAddress = TRUE;
    EFI_HTTP_CONFIG_DATA Config = {};
    Config.HttpVersion = HttpVersion11;
    Config.TimeOutMillisec = HTTP_TIMEOUT_MILLISECONDS;
    Config.LocalAddressIsIPv6 = FALSE;
    Config.AccessPoint.IPv4Node = &Access;
    *Reason = "the HTTP connection could not be configured";
    Status = Http->Configure(Http, &Config);
  }
  if (Status == EFI_SUCCESS) {
    for (UINTN Index = 0; Index < 2; ++Index) {
      TEXT_BUFFER Body;
      TextStart(&Body, gUploadBody, sizeof(gUploadBody));
      if (Index == 0) {
        ReportBuildText(Record, Number, &Body);
      } else {
        ReportBuildJson(Record, Number, &Body);
      }
      SendFile(Boot, Http, Url, Body.Length, Index == 0 ? "text/plain" : "application/json", &Outcome->Files[Index],
               Clock);
    }
    Http->Configure(Http, nullptr);
  }
  Binding->DestroyChild(Binding, Child);
  return Status;
}

}  // namespace

BOOLEAN UploadArrived(const UPLOAD_FILE *File) {
  return File->Status == EFI_SUCCESS &&
         (File->HttpStatus == 200 || File->HttpStatus == 201 || File->HttpStatus == 204 || File->Earlier);
}

VOID UploadName(const RUN_RECORD *Record, const UINT8 *Mac, UINT32 Number, const CHAR8 *Extension, CHAR8 *Name) {
  TEXT_BUFFER Text;
  TextStart(&Text, Name, UPLOAD_NAME_CHARS);
  const CHAR8 *Serial = Record->Machine.Serial;
  if (Serial[0] != '\0') {
    TextAscii(&Text, "serial-");
    for (const CHAR8 *Char = Serial; *Char != '\0'; ++Char) {
      BOOLEAN Kept = (*Char >= 'a' && *Char <= 'z') || (*Char >= 'A' && *Char <= 'Z') || (*Char >= '0' && *Char <= '9') ||
                     *Char == '.' || *Char == '_' || *Char == '-';
      CHAR8 One[2] = {Kept ? *Char : '_', '\0'};
      TextAscii(&Text, One);
    }
  } else if (Mac != nullptr) {
    TextAscii(&Text, "mac-");
    for (UINTN Index = 0; Index < 6; ++Index) {
      TextHexDigits(&Text, Mac[Index], 2);
    }
  } else {
    TextAscii(&Text, "machine-unknown");
  }
  TextAscii(&Text, "-");
  if (Record->TimeStatus == EFI_SUCCESS) {
    const EFI_TIME &Time = Record->Time;
    TextDecimal(&Text, Time.Year, 4);
    TextDecimal(&Text, Time.Month, 2);
    TextDecimal(&Text, Time.Day, 2);
    TextAscii(&Text, "-");
    TextDecimal(&Text, Time.Hour, 2);
    TextDecimal(&Text, Time.Minute, 2);
    TextDecimal(&Text, Time.Second, 2);
  } else {
    TextAscii(&Text, "no-time");
  }
  TextAscii(&Text, "-run-");
  TextDecimal(&Text, Number, 4);
  TextAscii(&Text, ".");
  TextAscii(&Text, Extension);
}

VOID UploadReports(EFI_BOOT_SERVICES *Boot, const CHAR8 *Url, const RUN_RECORD *Record, UINT32 Number,
                   UPLOAD_OUTCOME *Outcome) {
  UPLOAD_CLOCK Clock = {0};
  for (UPLOAD_FILE &File : Outcome->Files) {
    File.Name[0] = '\0';
    File.HttpStatus = 0;
    File.Status = EFI_NOT_STARTED;
    File.Attempts = 0;
    File.Earlier = FALSE;
    File.Reason[0] = '\0';
  }
  const CHAR8 *Reason = "report-url is not an http:// URL with a host";
  EFI_STATUS Status = HostOf(Url) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  EFI_HANDLE Card = nullptr;
  if (Status == EFI_SUCCESS) {
    Reason = "the firmware offers no HTTP service on any network card";
    Status = FindCard(Boot, &Card);
  }
  UINT8 Mac[6] = {0, 0, 0, 0, 0, 0};
  BOOLEAN HasMac = FALSE;
  if (Status == EFI_SUCCESS) {
    Status = CardAddress(Boot, Card, Mac, &HasMac, &Clock, &Reason);
  }
  UploadName(Record, HasMac ? Mac : nullptr, Number, "txt", Outcome->Files[0].Name);
  UploadName(Record, HasMac ? Mac : nullptr, Number, "json", Outcome->Files[1].Name);
  if (Status == EFI_SUCCESS) {
    Status = SendThroughCard(Boot, Card, Url, Record, Number, Outcome, &Clock, &Reason);
  }
  if (Status != EFI_SUCCESS) {
    for (UPLOAD_FILE &File : Outcome->Files) {
      File.Status = Status;
      NoteReason(&File, Reason, Status);
    }
  }
}

VOID UploadAndTell(EFI_BOOT_SERVICES *Boot, const CHAR8 *Url, const RUN_RECORD *Record, UINT32 Number, BOOLEAN Saved) {
  if (!Saved) {
    MachineLine<TAG_UPLOAD>("skipped", "the report pair is not saved on this disk");
    ScreenWarning("The report was not sent to the server: it is not saved on this disk.", nullptr);
    return;
  }
  UPLOAD_OUTCOME Outcome;
  UploadReports(Boot, Url, Record, Number, &Outcome);
  for (const UPLOAD_FILE &File : Outcome.Files) {
    BOOLEAN Arrived = UploadArrived(&File);
    const CHAR8 *Fate = Arrived ? "arrived" : File.HttpStatus != 0 ? "refused" : "failed";
    if (File.HttpStatus != 0) {
      MachineLine<TAG_UPLOAD>(Fate, File.Name, FieldDecimal(File.HttpStatus), FieldIf(!Arrived, File.Reason));
    } else {
      MachineLine<TAG_UPLOAD>(Fate, File.Name, FieldStatus(File.Status), File.Reason);
    }
  }
  BOOLEAN Both = UploadArrived(&Outcome.Files[0]) && UploadArrived(&Outcome.Files[1]);
  CHAR8 Text[SCREEN_COLUMNS + 1];
  TEXT_BUFFER Line;
  TextStart(&Line, Text, sizeof(Text));
  if (Both) {
    TextAscii(&Line, " Report sent to the server (");
    TextDecimal(&Line, Outcome.Files[0].HttpStatus, 1);
    TextAscii(&Line, ", ");
    TextDecimal(&Line, Outcome.Files[1].HttpStatus, 1);
    TextAscii(&Line, "):");
    ScreenNote(Text);
    for (const UPLOAD_FILE &File : Outcome.Files) {
      TextStart(&Line, Text, sizeof(Text));
      TextAscii(&Line, "   ");
      TextAscii(&Line, File.Name);
      ScreenNote(Text);
    }
    return;
  }
  ScreenWarning("The report did not reach the server:", nullptr);
  for (const UPLOAD_FILE &File : Outcome.Files) {
    ScreenWarning("  ", File.Name);
    ScreenWarning(UploadArrived(&File) ? "    arrived" : "    ", UploadArrived(&File) ? nullptr : File.Reason);
  }
  ScreenWarning("The report pair on this disk is whole.", nullptr);
}
