// Tests of romcheck: the sample maker and its switches, bad files and small
// images, variable presets, options, the output forms, and every firmware
// image file of Debian's ovmf and ovmf-ia32 packages.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "tools/romcheck/romcheck.h"

namespace {

namespace fs = std::filesystem;

constexpr UINT32 PASS = 0;
constexpr uint64_t GIB = 1ull << 30;

// What one command gave.
struct Outcome {
  int Status;
  std::string Out;
  std::string Err;
};

// Runs the command in this process.
Outcome Command(const std::vector<std::string> &Args) {
  std::ostringstream Out, Err;
  int Status = romcheck::Main(Args, Out, Err);
  return {Status, Out.str(), Err.str()};
}

// Returns the exit status of the built program run with Args, its output thrown away; -1 if it did not exit.
int RunProgram(const std::vector<std::string> &Args) {
  pid_t Child = fork();
  if (Child == 0) {
    int Null = open("/dev/null", O_WRONLY);
    dup2(Null, 1);
    dup2(Null, 2);
    std::vector<char *> Argv = {const_cast<char *>(ROMCHECK_PROGRAM)};
    for (const std::string &Arg : Args) {
      Argv.push_back(const_cast<char *>(Arg.c_str()));
    }
    Argv.push_back(nullptr);
    execv(ROMCHECK_PROGRAM, Argv.data());
    _exit(127);
  }
  int WaitStatus = 0;
  if (Child < 0 || waitpid(Child, &WaitStatus, 0) != Child || !WIFEXITED(WaitStatus)) {
    return -1;
  }
  return WEXITSTATUS(WaitStatus);
}

// Writes Bytes to Path.
void WriteBytes(const fs::path &Path, const std::vector<UINT8> &Bytes) {
  std::ofstream File(Path, std::ios::binary);
  File.write(reinterpret_cast<const char *>(Bytes.data()), static_cast<std::streamsize>(Bytes.size()));
}

// Reads the whole file at Path.
std::vector<UINT8> ReadBytes(const fs::path &Path) {
  std::ifstream File(Path, std::ios::binary);
  return std::vector<UINT8>(std::istreambuf_iterator<char>(File), std::istreambuf_iterator<char>());
}

// Reads the file and runs the module on it; the test fails if the run does not complete.
romcheck::RunReport RunOn(const std::vector<std::string> &Files, const romcheck::VariablePresets &Presets = {}) {
  romcheck::FlashWindow Window;
  romcheck::RunReport Report;
  std::string Error;
  EXPECT_TRUE(Window.Open(Files, &Error)) << Error;
  EXPECT_TRUE(romcheck::RunModule(Window, Presets, &Report, &Error)) << Error;
  EXPECT_EQ(Window.ReadError(), "");
  return Report;
}

// The two codes of a report, or {~0, ~0} when it does not hold two tests.
std::pair<UINT32, UINT32> CodesOf(const romcheck::RunReport &Report) {
  if (Report.Tests.size() != 2) {
    return {~0u, ~0u};
  }
  return {Report.Tests[0].Code, Report.Tests[1].Code};
}

// A fresh directory for one test's files, removed with everything in it afterwards.
class RomCheckTest : public ::testing::Test {
 protected:
  RomCheckTest() {
    std::string Template = (fs::temp_directory_path() / "romcheck-test-XXXXXX").string();
    Dir = mkdtemp(Template.data()) != nullptr ? fs::path(Template) : fs::path();
  }
  ~RomCheckTest() override {
    std::error_code Ignored;
    if (!Dir.empty()) {
      fs::permissions(Dir, fs::perms::owner_all, fs::perm_options::add, Ignored);
      fs::remove_all(Dir, Ignored);
    }
  }
  void SetUp() override { ASSERT_FALSE(Dir.empty()); }

  // Writes the sample with Breaks to Name in the directory; returns its path.
  std::string Sample(const std::string &Name, uint32_t Breaks = 0) {
    fs::path Path = Dir / Name;
    WriteBytes(Path, romcheck::MakeSample(Breaks));
    return Path.string();
  }
  // Writes Text to Name in the directory; returns its path.
  std::string TextFile(const std::string &Name, const std::string &Text) {
    fs::path Path = Dir / Name;
    std::ofstream(Path, std::ios::binary) << Text;
    return Path.string();
  }
  // The names in the directory.
  std::vector<std::string> Listing() const {
    std::vector<std::string> Names;
    for (const auto &Entry : fs::directory_iterator(Dir)) {
      Names.push_back(Entry.path().filename().string());
    }
    std::sort(Names.begin(), Names.end());
    return Names;
  }

  fs::path Dir;
};

// --- The sample maker ------------------------------------------------------------

// Each switch, and none, with the two codes the module must give.
struct BreakCase {
  const char *Switch;  // nullptr: the unbroken sample
  UINT32 Test1;
  UINT32 Test2;
};
const BreakCase BREAK_CASES[] = {
    {nullptr, PASS, PASS},
    {"main-signature", 0x40000001, PASS},
    {"main-checksum", 0x40000000, PASS},
    {"recovery-signature", 0x40000002, PASS},
    {"recovery-checksum", 0x40000004, PASS},
    {"configuration-signature", 0x40000003, PASS},
    {"configuration-checksum", 0x40000005, PASS},
    {"fffe0000-signature", 0x40000006, PASS},
    {"fffe0000-checksum", 0x40000007, PASS},
    {"mac-magic", PASS, 0x40000008},
    {"mac-checksum", PASS, 0x40000009},
};

TEST_F(RomCheckTest, EachSampleSwitchFailsExactlyItsCheck) {
  for (const BreakCase &Case : BREAK_CASES) {
    std::string Label = Case.Switch != nullptr ? Case.Switch : "unbroken";
    std::string Path = (Dir / (Label + ".rom")).string();
    std::vector<std::string> Make = {"--make-sample", Path};
    if (Case.Switch != nullptr) {
      Make.insert(Make.end(), {"--break", Case.Switch});
    }
    Outcome Made = Command(Make);
    ASSERT_EQ(Made.Status, 0) << Label << ": " << Made.Err;
    EXPECT_EQ(fs::file_size(Path), 0x200000u) << Label;
    EXPECT_EQ(Made.Out, "wrote " + Path + ": 2097152 bytes, " +
                            (Case.Switch != nullptr ? "broken: " + Label : std::string("every check passes")) + "\n");

    Outcome Checked = Command({Path});
    bool Passes = Case.Test1 == PASS && Case.Test2 == PASS;
    EXPECT_EQ(Checked.Status, Passes ? 0 : 1) << Label;
    EXPECT_EQ(Checked.Err, "") << Label;
    EXPECT_EQ(CodesOf(RunOn({Path})), std::make_pair(Case.Test1, Case.Test2)) << Label;
  }
}

TEST_F(RomCheckTest, ASampleBrokenTwiceSaysBothAndFailsBoth) {
  std::string Path = (Dir / "twice.rom").string();
  Outcome Made = Command({"--make-sample", Path, "--break", "mac-checksum", "--break", "recovery-signature"});
  ASSERT_EQ(Made.Status, 0) << Made.Err;
  EXPECT_EQ(Made.Out, "wrote " + Path + ": 2097152 bytes, broken: recovery-signature, mac-checksum\n");
  EXPECT_EQ(CodesOf(RunOn({Path})), std::make_pair(0x40000002u, 0x40000009u));
}

TEST_F(RomCheckTest, SampleHoldsTheVolumesAndTheRecordWhereTheFlashMapPutsThem) {
  std::vector<UINT8> Sample = romcheck::MakeSample(0);
  ASSERT_EQ(Sample.size(), 0x200000u);
  // Offset, FvLength: main, recovery, configuration, and the last at 0xFFFE0000.
  const std::pair<size_t, UINT32> Volumes[] = {{0, 0x100000}, {0x100000, 0x80000}, {0x180000, 0x60000},
                                               {0x1E0000, 0x20000}};
  for (const auto &[Offset, Length] : Volumes) {
    EXPECT_EQ(std::string(Sample.begin() + Offset + 40, Sample.begin() + Offset + 44), "_FVH") << Offset;
    UINT32 FvLength = Sample[Offset + 32] | Sample[Offset + 33] << 8 | Sample[Offset + 34] << 16 |
                      static_cast<UINT32>(Sample[Offset + 35]) << 24;
    EXPECT_EQ(FvLength, Length) << Offset;
    UINT16 Sum = 0;
    for (size_t I = 0; I < 72; I += 2) {  // the whole header, block map and terminator included
      Sum = static_cast<UINT16>(Sum + Sample[Offset + I] + 256 * Sample[Offset + I + 1]);
    }
    EXPECT_EQ(Sum, 0) << Offset;
  }
  EXPECT_EQ(Sample[0x1FFF00], 0xEA);
  // The record's address is 02 42 52 4F 4D 01: sum 0x133, folded 0x33 + 0x01.
  EXPECT_EQ(std::vector<UINT8>(Sample.begin() + 0x1FFF01, Sample.begin() + 0x1FFF08),
            (std::vector<UINT8>{0x02, 0x42, 0x52, 0x4F, 0x4D, 0x01, 0x34}));
}

TEST_F(RomCheckTest, SampleIsNotWrittenOverAnExistingFileWithoutForce) {
  std::string Path = TextFile("keep.rom", "precious");
  Outcome Refused = Command({"--make-sample", Path});
  EXPECT_EQ(Refused.Status, 2);
  EXPECT_NE(Refused.Err.find("already exists"), std::string::npos) << Refused.Err;
  EXPECT_EQ(ReadBytes(Path), (std::vector<UINT8>{'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'}));
  EXPECT_EQ(Listing(), std::vector<std::string>{"keep.rom"});

  EXPECT_EQ(Command({"--make-sample", Path, "--force"}).Status, 0);
  EXPECT_EQ(ReadBytes(Path), romcheck::MakeSample(0));
  EXPECT_EQ(Listing(), std::vector<std::string>{"keep.rom"});
}

TEST_F(RomCheckTest, OnlyARegularFileIsReplacedForceOrNot) {
  // Each name is made as something other than a regular file; --force must leave it as it is.
  std::vector<std::pair<std::string, fs::file_type>> Made;
  fs::create_directory(Dir / "dir.rom");
  Made.push_back({"dir.rom", fs::file_type::directory});
  ASSERT_EQ(mkfifo((Dir / "pipe.rom").c_str(), 0644), 0);
  Made.push_back({"pipe.rom", fs::file_type::fifo});
  std::string Target = TextFile("target.rom", "precious");
  fs::create_symlink(Target, Dir / "link.rom");
  Made.push_back({"link.rom", fs::file_type::symlink});
  // The socket is bound through the folder's descriptor: the folder's own path may pass the 107 bytes that
  // a socket's path can hold.
  int Folder = open(Dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(Folder, 0);
  int Socket = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un Address{};
  Address.sun_family = AF_UNIX;
  std::string SocketPath = "/proc/self/fd/" + std::to_string(Folder) + "/sock.rom";
  ASSERT_LT(SocketPath.size(), sizeof(Address.sun_path));
  std::memcpy(Address.sun_path, SocketPath.c_str(), SocketPath.size() + 1);
  ASSERT_EQ(bind(Socket, reinterpret_cast<sockaddr *>(&Address), sizeof(Address)), 0);
  close(Socket);
  close(Folder);
  Made.push_back({"sock.rom", fs::file_type::socket});
  // A device of its own (the null device's numbers) where root may make one; never the system's.
  if (mknod((Dir / "null.rom").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
    Made.push_back({"null.rom", fs::file_type::character});
  }
  for (const auto &[Name, Type] : Made) {
    for (bool Force : {false, true}) {
      std::vector<std::string> Args = {"--make-sample", (Dir / Name).string()};
      if (Force) {
        Args.push_back("--force");
      }
      Outcome Refused = Command(Args);
      EXPECT_EQ(Refused.Status, 2) << Name << (Force ? " --force" : "");
      EXPECT_EQ(Refused.Out, "") << Name;
      EXPECT_EQ(fs::symlink_status(Dir / Name).type(), Type) << Name << (Force ? " --force" : "");
      // No advice that cannot work: --force would not replace it either.
      EXPECT_EQ(Refused.Err.find("give --force"), std::string::npos) << Name << ": " << Refused.Err;
      EXPECT_NE(Refused.Err.find("not a regular file: not replaced, --force or not\n"), std::string::npos)
          << Name << ": " << Refused.Err;
    }
  }
  EXPECT_EQ(ReadBytes(Target), (std::vector<UINT8>{'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'}));
  Outcome Fifo = Command({"--make-sample", (Dir / "pipe.rom").string(), "--force"});
  EXPECT_EQ(Fifo.Err, "romcheck: " + (Dir / "pipe.rom").string() +
                          ": a FIFO, not a regular file: not replaced, --force or not\n");
  // Nothing but what the test made: no temporary file stays behind.
  std::vector<std::string> Names;
  for (const auto &Entry : Made) {
    Names.push_back(Entry.first);
  }
  Names.push_back("target.rom");
  std::sort(Names.begin(), Names.end());
  EXPECT_EQ(Listing(), Names);
}

TEST_F(RomCheckTest, SampleInAMissingDirectoryFailsAndLeavesNothing) {
  Outcome Made = Command({"--make-sample", (Dir / "no-such-dir" / "out.rom").string()});
  EXPECT_EQ(Made.Status, 2);
  EXPECT_NE(Made.Err.find("cannot create a file"), std::string::npos) << Made.Err;
  EXPECT_TRUE(Listing().empty());
}

// --- The explanation ------------------------------------------------------------------

// The explanation of an image held in memory as the whole flash.
romcheck::Explanation ExplainBytes(const std::vector<UINT8> &Image) {
  romcheck::FlashWindow Window;
  Window.Hold(Image);
  return romcheck::ExplainWindow(Window);
}

// Runs the module on an image held in memory.
romcheck::RunReport RunOnBytes(const std::vector<UINT8> &Image) {
  romcheck::FlashWindow Window;
  Window.Hold(Image);
  romcheck::RunReport Report;
  std::string Error;
  EXPECT_TRUE(romcheck::RunModule(Window, {}, &Report, &Error)) << Error;
  return Report;
}

TEST_F(RomCheckTest, TheExplanationAgreesWithTheModuleOnEverySwitch) {
  // Where the walk puts the four volumes of the sample, mapped.
  const UINT32 Addresses[] = {0xFFE00000, 0xFFF00000, 0xFFF80000, 0xFFFE0000};
  for (const BreakCase &Case : BREAK_CASES) {
    std::string Label = Case.Switch != nullptr ? Case.Switch : "unbroken";
    uint32_t Bit = Case.Switch != nullptr ? romcheck::SampleBreakByName(Case.Switch) : 0;
    std::vector<UINT8> Image = romcheck::MakeSample(Bit);
    romcheck::Explanation Facts = ExplainBytes(Image);
    EXPECT_EQ(Facts.VolumesCode, Case.Test1) << Label;
    EXPECT_EQ(Facts.Mac.Code, Case.Test2) << Label;
    // The walk stops at the broken volume: volumes 1 to k are listed, each where the sample puts it.
    size_t Broken = 4;
    for (size_t V = 0; V < 4; ++V) {
      if ((Bit & (3u << (2 * V))) != 0) {
        Broken = V + 1;
      }
    }
    ASSERT_EQ(Facts.VolumeCount, Broken) << Label;
    for (size_t V = 0; V < Facts.VolumeCount; ++V) {
      EXPECT_EQ(Facts.Volumes[V].Address, Addresses[V]) << Label << " volume " << V + 1;
      EXPECT_STREQ(Facts.Volumes[V].FileSystemName, "firmware file system 2") << Label;
      EXPECT_EQ(Facts.Volumes[V].HeaderLength, 72u) << Label;
    }
    EXPECT_EQ(Facts.Mac.ExpectedChecksum, 0x34) << Label;  // 02 42 52 4F 4D 01: sum 0x133, 0x33 + 0x01
    Outcome Explained = Command({"--explain", Sample(Label + ".rom", Bit)});
    EXPECT_EQ(Explained.Status, Case.Test1 == PASS && Case.Test2 == PASS ? 0 : 1) << Label << Explained.Err;
    EXPECT_EQ(Explained.Err, "") << Label;
    EXPECT_NE(Explained.Out.find("Volume " + std::to_string(Broken) + " ("), std::string::npos) << Label;
  }
}

TEST_F(RomCheckTest, TheFixTheExplanationProposesMakesTheCheckPass) {
  for (uint32_t Bit : {romcheck::BREAK_MAIN_CHECKSUM, romcheck::BREAK_RECOVERY_CHECKSUM,
                       romcheck::BREAK_CONFIGURATION_CHECKSUM, romcheck::BREAK_FFFE0000_CHECKSUM}) {
    std::vector<UINT8> Image = romcheck::MakeSample(Bit);
    romcheck::Explanation Facts = ExplainBytes(Image);
    const romcheck::VolumeExplanation &Failed = Facts.Volumes[Facts.VolumeCount - 1];
    ASSERT_FALSE(Failed.SumRight);
    EXPECT_EQ(Failed.HeaderSum, 1u);  // each switch adds one to the checksum field
    size_t Field = Failed.Address - 0xFFE00000u + 50;
    Image[Field] = static_cast<UINT8>(Failed.ChecksumNeeded & 0xFF);
    Image[Field + 1] = static_cast<UINT8>(Failed.ChecksumNeeded >> 8);
    EXPECT_EQ(CodesOf(RunOnBytes(Image)), std::make_pair(PASS, PASS)) << Bit;
  }
  std::vector<UINT8> Image = romcheck::MakeSample(romcheck::BREAK_MAC_CHECKSUM);
  romcheck::Explanation Facts = ExplainBytes(Image);
  EXPECT_EQ(Facts.Mac.Code, 0x40000009u);
  Image[0x1FFF07] = Facts.Mac.ExpectedChecksum;
  EXPECT_EQ(CodesOf(RunOnBytes(Image)), std::make_pair(PASS, PASS));
}

TEST_F(RomCheckTest, TheExplanationFollowsTheFoldsCarries) {
  // Address bytes, their sum, the fold's parts and the checksum that passes.
  struct FoldCase {
    std::vector<UINT8> Address;
    uint32_t Sum, Low, High, Carry;
    UINT8 Expected;
  };
  const FoldCase Cases[] = {
      {{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, 0x0FF, 0xFF, 0, 1, 0x00},
      {{0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00}, 0x2FE, 0xFE, 2, 1, 0x01},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00}, 0x3FD, 0xFD, 3, 0, 0x00},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0x5FA, 0xFA, 5, 0, 0xFF},
  };
  for (const FoldCase &Case : Cases) {
    std::vector<UINT8> Image = romcheck::MakeSample(0);
    std::copy(Case.Address.begin(), Case.Address.end(), Image.begin() + 0x1FFF01);
    Image[0x1FFF07] = static_cast<UINT8>(Case.Expected + 1);
    romcheck::Explanation Facts = ExplainBytes(Image);
    EXPECT_EQ(Facts.Mac.ByteSum, Case.Sum);
    EXPECT_EQ(Facts.Mac.Low, Case.Low);
    EXPECT_EQ(Facts.Mac.High, Case.High);
    EXPECT_EQ(Facts.Mac.Carry, Case.Carry);
    EXPECT_EQ(Facts.Mac.ExpectedChecksum, Case.Expected) << Case.Sum;
    EXPECT_EQ(Facts.Mac.Code, 0x40000009u);
    EXPECT_EQ(CodesOf(RunOnBytes(Image)).second, Facts.Mac.Code);
  }
}

TEST_F(RomCheckTest, TheExplanationSaysWhereTheHeaderLengthRuleDiffers) {
  // The block map's terminator (bytes 64 to 71) made non-zero: the 64-byte sum stays 0, the sum of all
  // HeaderLength = 72 bytes does not.
  std::vector<UINT8> Image = romcheck::MakeSample(0);
  Image[0x100000 + 64] = 0x01;
  romcheck::Explanation Facts = ExplainBytes(Image);
  ASSERT_GE(Facts.VolumeCount, 2u);
  EXPECT_TRUE(Facts.Volumes[1].SumRight);
  EXPECT_TRUE(Facts.Volumes[1].StandardRuleApplies);
  EXPECT_EQ(Facts.Volumes[1].StandardSum, 1u);
  WriteBytes(Dir / "terminator.rom", Image);
  Outcome Explained = Command({"--explain", (Dir / "terminator.rom").string()});
  EXPECT_EQ(Explained.Status, 0);
  EXPECT_NE(Explained.Out.find("0x0001 over all 72 bytes: the standard's rule judges this header invalid where the "
                               "module, which sums 64 bytes whatever HeaderLength says, judges it valid"),
            std::string::npos)
      << Explained.Out;
}

// Sets the low half of FvLength of the volume header at Offset in Image, with the checksum field taking up
// the change, so that the header's 64-byte sum stays 0.
void SetVolumeLength(std::vector<UINT8> &Image, size_t Offset, UINT32 Length) {
  for (size_t I = 0; I < 4; ++I) {
    Image[Offset + 32 + I] = static_cast<UINT8>(Length >> (8 * I));
  }
  UINT16 Sum = 0;
  Image[Offset + 50] = Image[Offset + 51] = 0;
  for (size_t I = 0; I < 64; I += 2) {
    Sum = static_cast<UINT16>(Sum + Image[Offset + I] + 256 * Image[Offset + I + 1]);
  }
  Image[Offset + 50] = static_cast<UINT8>((0x10000 - Sum) & 0xFF);
  Image[Offset + 51] = static_cast<UINT8>(((0x10000 - Sum) >> 8) & 0xFF);
}

TEST_F(RomCheckTest, TheExplanationOfAVolumeOfLengthZero) {
  // The main volume's length 0: the module tests its header four times over, and it passes each time.
  std::vector<UINT8> Image = romcheck::MakeSample(0);
  SetVolumeLength(Image, 0, 0);
  romcheck::Explanation Facts = ExplainBytes(Image);
  ASSERT_EQ(Facts.VolumeCount, 4u);
  for (size_t V = 0; V < Facts.VolumeCount; ++V) {
    EXPECT_EQ(Facts.Volumes[V].Address, 0xFFE00000u);
  }
  EXPECT_EQ(Facts.VolumesCode, PASS);
  EXPECT_EQ(CodesOf(RunOnBytes(Image)).first, PASS);
  WriteBytes(Dir / "zero.rom", Image);
  Outcome Explained = Command({"--explain", (Dir / "zero.rom").string()});
  EXPECT_EQ(Explained.Status, 0);
  const std::string Said = "0x00000000: the next volume starts at 0xFFE00000, the same address: the walk tests this "
                           "same header again, as the module does (a real flash never holds a volume of length 0)";
  size_t First = Explained.Out.find(Said);
  EXPECT_NE(First, std::string::npos) << Explained.Out;
  // Said of volumes 1 to 3; volume 4 is the last, whose length leads nowhere.
  EXPECT_NE(Explained.Out.find(Said, Explained.Out.find("Volume 3 ")), std::string::npos) << Explained.Out;
  EXPECT_EQ(Explained.Out.find(Said, Explained.Out.find("Volume 4 ")), std::string::npos) << Explained.Out;
}

TEST_F(RomCheckTest, TheExplanationOfAVolumeOutsideTheWindow) {
  // Volume 3's length carries volume 4 to 0xFFFFFFE0, where its header would pass 4 GiB.
  std::vector<UINT8> Image = romcheck::MakeSample(0);
  const size_t Third = 0x180000;
  SetVolumeLength(Image, Third, 0xFFFFFFE0u - 0xFFF80000u);
  romcheck::Explanation Facts = ExplainBytes(Image);
  ASSERT_EQ(Facts.VolumeCount, 4u);
  EXPECT_EQ(Facts.Volumes[3].Address, 0xFFFFFFE0u);
  EXPECT_FALSE(Facts.Volumes[3].InsideWindow);
  EXPECT_EQ(Facts.VolumesCode, 0x40000006u);
  EXPECT_EQ(CodesOf(RunOnBytes(Image)).first, 0x40000006u);
}

TEST_F(RomCheckTest, AFlashLargerThanTheWindowStartsBelowIt) {
  // Two files of 1 MiB and 2 MiB: the window is the last 2 MiB, and the image starts 1 MiB below it.
  romcheck::FlashWindow Window;
  Window.Hold(romcheck::MakeSample(0), 0x300000);
  romcheck::Explanation Facts = romcheck::ExplainWindow(Window);
  EXPECT_EQ(Facts.ImageStart, 0xFFD00000u);
  EXPECT_EQ(Facts.VolumesCode, PASS);
  EXPECT_FALSE(Facts.Volumes[0].BelowImage);
}

TEST_F(RomCheckTest, ErasedFlashAndAShortImageAreNamedAsSuch) {
  // The last 256 bytes of the sample: volume 1 lies below the image and reads as erased flash.
  std::vector<UINT8> Sample = romcheck::MakeSample(0);
  WriteBytes(Dir / "tail.rom", std::vector<UINT8>(Sample.end() - 256, Sample.end()));
  Outcome Explained = Command({"--explain", (Dir / "tail.rom").string()});
  EXPECT_EQ(Explained.Status, 1);
  EXPECT_NE(Explained.Out.find("Volume 1 (main) at 0xFFE00000, below the image's first byte: read as erased flash"),
            std::string::npos)
      << Explained.Out;
  EXPECT_NE(Explained.Out.find("all 64 header bytes are 0xFF: erased or unused flash"), std::string::npos);
}

// --- Bad files and odd sizes -------------------------------------------------------

// A file that the command must refuse, and the reason it must give.
struct BadFileCase {
  const char *Label;
  std::function<std::string(const fs::path &Dir)> Make;  // makes the file, returns its path
  const char *Reason;
};

TEST_F(RomCheckTest, BadFilesAreRefusedWithAReason) {
  const BadFileCase Cases[] = {
      {"missing", [](const fs::path &D) { return (D / "absent.rom").string(); }, "no such file"},
      {"directory",
       [](const fs::path &D) {
         fs::create_directory(D / "dir.rom");
         return (D / "dir.rom").string();
       },
       "a directory, not a ROM image file"},
      {"fifo",
       [](const fs::path &D) {
         mkfifo((D / "pipe.rom").c_str(), 0644);
         return (D / "pipe.rom").string();
       },
       "a FIFO, not a ROM image file"},
      {"character device", [](const fs::path &) { return std::string("/dev/null"); },
       "a character device, not a ROM image file"},
      {"empty",
       [](const fs::path &D) {
         std::ofstream(D / "empty.rom");
         return (D / "empty.rom").string();
       },
       "the file is empty"},
      {"5 GiB",
       [](const fs::path &D) {
         std::ofstream(D / "huge.rom");
         fs::resize_file(D / "huge.rom", 5 * GIB);  // sparse: no disk space is used
         return (D / "huge.rom").string();
       },
       "5368709120 bytes, larger than 4 GiB"},
      {"one byte over 4 GiB",
       [](const fs::path &D) {
         std::ofstream(D / "over.rom");
         fs::resize_file(D / "over.rom", 4 * GIB + 1);
         return (D / "over.rom").string();
       },
       "4294967297 bytes, larger than 4 GiB"},
  };
  // With --json too: a lone image's output is its object, so an image that cannot be checked has none.
  for (const BadFileCase &Case : Cases) {
    std::string Path = Case.Make(Dir);
    for (const std::vector<std::string> &Args : {std::vector<std::string>{Path}, {"--json", Path}}) {
      std::vector<std::string> Before = Listing();
      Outcome Checked = Command(Args);
      EXPECT_EQ(Checked.Status, 2) << Case.Label << " " << Args[0];
      EXPECT_EQ(Checked.Out, "") << Case.Label << " " << Args[0];
      EXPECT_EQ(Checked.Err, "romcheck: " + Path + ": " + Case.Reason +
                                 (std::string(Case.Label).find("GiB") != std::string::npos
                                      ? ", the whole 32-bit address space\n"
                                      : "\n"))
          << Case.Label << " " << Args[0];
      EXPECT_EQ(Listing(), Before) << Case.Label << " " << Args[0];
    }
  }
}

TEST_F(RomCheckTest, AnImageOfExactly4GiBIsAccepted) {
  std::ofstream(Dir / "full.rom");
  fs::resize_file(Dir / "full.rom", 4 * GIB);
  // Zeros throughout: no volume signature, no record magic.
  Outcome Checked = Command({(Dir / "full.rom").string()});
  EXPECT_EQ(Checked.Status, 1) << Checked.Err;
  EXPECT_EQ(CodesOf(RunOn({(Dir / "full.rom").string()})), std::make_pair(0x40000001u, 0x40000008u));
}

TEST_F(RomCheckTest, FilesTogetherLargerThan4GiBAreRefused) {
  std::ofstream(Dir / "vars.fd");
  fs::resize_file(Dir / "vars.fd", 4 * GIB - 0x100000);
  std::string Code = Sample("code.fd");
  Outcome Checked = Command({"--vars-store", (Dir / "vars.fd").string(), Code});
  EXPECT_EQ(Checked.Status, 2);
  EXPECT_NE(Checked.Err.find("files together are 4296015872 bytes, larger than 4 GiB"), std::string::npos)
      << Checked.Err;
}

TEST_F(RomCheckTest, AnUnreadableFileIsRefused) {
  // Root reads a mode-000 file all the same, so the check runs in a child that gives up root first.
  fs::permissions(Dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  std::string Path = Sample("locked.rom");
  ASSERT_EQ(chmod(Path.c_str(), 0), 0);
  pid_t Child = fork();
  if (Child == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
      _exit(3);
    }
    Outcome Checked = Command({Path});
    bool Refused = Checked.Status == 2 && Checked.Out.empty() &&
                   Checked.Err == "romcheck: " + Path + ": cannot be read (permission denied)\n";
    _exit(Refused ? 0 : 1);
  }
  int WaitStatus = 0;
  ASSERT_EQ(waitpid(Child, &WaitStatus, 0), Child);
  ASSERT_TRUE(WIFEXITED(WaitStatus));
  EXPECT_EQ(WEXITSTATUS(WaitStatus), 0);
}

TEST_F(RomCheckTest, FileNamesAreShownWithTheirControlCharactersEscaped) {
  Outcome Checked = Command({(Dir / "bad\x1b[2Jname").string()});
  EXPECT_EQ(Checked.Status, 2);
  EXPECT_NE(Checked.Err.find("bad\\x1B[2Jname: no such file"), std::string::npos) << Checked.Err;
}

TEST_F(RomCheckTest, AnImageSmallerThanTheWindowReadsErasedFlashBelowItsStart) {
  // The last 256 bytes of the sample: the MAC-address record and what follows it.
  std::vector<UINT8> Sample = romcheck::MakeSample(0);
  WriteBytes(Dir / "tail.rom", std::vector<UINT8>(Sample.end() - 256, Sample.end()));
  std::string Path = (Dir / "tail.rom").string();

  romcheck::RunReport Report = RunOn({Path});
  // Volume 1 at 0xFFE00000 reads as 0xFF: its length and signature are the only reads made there.
  EXPECT_EQ(CodesOf(Report), std::make_pair(0x40000001u, PASS));
  EXPECT_EQ(Report.ReadsOutsideImage, 2u);

  Outcome Checked = Command({Path});
  EXPECT_EQ(Checked.Status, 1);
  EXPECT_EQ(Checked.Err,
            "romcheck: note: the flash is 256 bytes, less than the 2097152-byte window from 0xFFE00000; "
            "2 reads fell below its start and read as erased flash (0xFF)\n");
}

TEST_F(RomCheckTest, AOneByteImageIsOneByte) {
  WriteBytes(Dir / "one.rom", std::vector<UINT8>(1, 0xFF));
  Outcome Checked = Command({(Dir / "one.rom").string()});
  EXPECT_EQ(Checked.Status, 1);
  EXPECT_EQ(Checked.Err.rfind("romcheck: note: the flash is 1 byte, less than the 2097152-byte window", 0), 0u)
      << Checked.Err;
}

TEST_F(RomCheckTest, AnImageLargerThanTheWindowIsCheckedByItsLast2MiB) {
  std::vector<UINT8> Image(0x200000, 0x00);  // 2 MiB below the window that hold no volume
  std::vector<UINT8> Sample = romcheck::MakeSample(0);
  Image.insert(Image.end(), Sample.begin(), Sample.end());
  WriteBytes(Dir / "big.rom", Image);
  romcheck::RunReport Report = RunOn({(Dir / "big.rom").string()});
  EXPECT_EQ(CodesOf(Report), std::make_pair(PASS, PASS));
  EXPECT_EQ(Report.ReadsOutsideImage, 0u);
}

TEST_F(RomCheckTest, AVariableStoreLiesBelowTheImage) {
  std::vector<UINT8> Sample = romcheck::MakeSample(0);
  WriteBytes(Dir / "vars.fd", std::vector<UINT8>(Sample.begin(), Sample.begin() + 0x80000));
  WriteBytes(Dir / "code.fd", std::vector<UINT8>(Sample.begin() + 0x80000, Sample.end()));
  std::string Vars = (Dir / "vars.fd").string();
  std::string Code = (Dir / "code.fd").string();
  EXPECT_EQ(Command({"--vars-store", Vars, Code}).Status, 0);
  EXPECT_EQ(CodesOf(RunOn({Vars, Code})), std::make_pair(PASS, PASS));
  // The code alone is short of the main volume.
  EXPECT_EQ(CodesOf(RunOn({Code})), std::make_pair(0x40000001u, PASS));
}

// --- Reading the window ------------------------------------------------------------

// Bytes whose value at index i is (i * 13 + Seed) & 0xFF, so that every position can be told apart.
std::vector<UINT8> Counting(size_t Size, unsigned Seed) {
  std::vector<UINT8> Bytes(Size);
  for (size_t I = 0; I < Size; ++I) Bytes[I] = static_cast<UINT8>(I * 13 + Seed);
  return Bytes;
}

TEST_F(RomCheckTest, TheWindowGivesEveryByteOfFilesThatMeetInsideABlock) {
  // Odd sizes, so that the files meet inside a block of the window and the window's start is no
  // block boundary of the files.
  struct Row {
    std::vector<size_t> Sizes;
  };
  const Row Rows[] = {{{1000, 5000}}, {{3, 4093, 9}}, {{0x1FFFFF}}, {{0x123457, 0x100001}}};
  for (const Row &R : Rows) {
    std::vector<std::string> Paths;
    std::vector<UINT8> Flash;
    for (size_t I = 0; I < R.Sizes.size(); ++I) {
      std::vector<UINT8> Bytes = Counting(R.Sizes[I], static_cast<unsigned>(I * 71 + 5));
      Paths.push_back((Dir / ("part" + std::to_string(I))).string());
      WriteBytes(Paths.back(), Bytes);
      Flash.insert(Flash.end(), Bytes.begin(), Bytes.end());
    }
    romcheck::FlashWindow Window;
    std::string Error;
    ASSERT_TRUE(Window.Open(Paths, &Error)) << Error;
    const size_t Size = std::min<size_t>(Flash.size(), 0x200000);
    EXPECT_EQ(Window.TotalBytes(), Flash.size());
    ASSERT_EQ(Window.Size(), Size);
    const UINT32 Start = static_cast<UINT32>(0x100000000ull - Size);
    size_t Wrong = 0;
    // Backwards, so that blocks are read in another order than the files lie in.
    for (size_t Offset = Size; Offset-- > 0;) {
      Wrong += Window.ByteAt(Start + static_cast<UINT32>(Offset)) != Flash[Flash.size() - Size + Offset];
    }
    EXPECT_EQ(Wrong, 0u) << R.Sizes.size() << " files, the first of " << R.Sizes[0] << " bytes";
    EXPECT_EQ(Window.ReadError(), "");
  }
}

TEST_F(RomCheckTest, TheChecksReadOnlyTheBlocksTheyCheck) {
  // The sample's four headers and its record lie in five blocks of the window; the module and the
  // explanation read nothing else of a 2 MiB file.
  romcheck::FlashWindow Window;
  std::string Error;
  ASSERT_TRUE(Window.Open({Sample("sample.rom")}, &Error)) << Error;
  romcheck::RunReport Report;
  ASSERT_TRUE(romcheck::RunModule(Window, {}, &Report, &Error)) << Error;
  romcheck::ExplainWindow(Window);
  EXPECT_EQ(CodesOf(Report), std::make_pair(PASS, PASS));
  EXPECT_EQ(Window.BlocksRead(), 5u);
}

TEST_F(RomCheckTest, TheNextImageIsReadAfreshThroughTheSameWindow) {
  // One window for both images, as the command keeps it: nothing of the first may answer for the second.
  std::string Good = Sample("good.rom");
  std::string Broken = Sample("broken.rom", romcheck::BREAK_RECOVERY_CHECKSUM | romcheck::BREAK_MAC_MAGIC);
  romcheck::FlashWindow Window;
  std::string Error;
  for (const auto &[Path, Codes] : {std::make_pair(Good, std::make_pair(PASS, PASS)),
                                    std::make_pair(Broken, std::make_pair(0x40000004u, 0x40000008u)),
                                    std::make_pair(Good, std::make_pair(PASS, PASS))}) {
    ASSERT_TRUE(Window.Open({Path}, &Error)) << Error;
    romcheck::RunReport Report;
    ASSERT_TRUE(romcheck::RunModule(Window, {}, &Report, &Error)) << Error;
    EXPECT_EQ(CodesOf(Report), Codes) << Path;
    romcheck::Explanation Facts = romcheck::ExplainWindow(Window);
    EXPECT_EQ(std::make_pair(Facts.VolumesCode, Facts.Mac.Code), Codes) << Path;
  }
  // A refused file leaves the window holding nothing of the image before it.
  EXPECT_FALSE(Window.Open({(Dir / "missing.rom").string()}, &Error));
  EXPECT_EQ(Window.TotalBytes(), 0u);
  EXPECT_EQ(Window.Size(), 0u);
}

TEST_F(RomCheckTest, AFileThatShrankReadsAsErasedFlashAndSaysSo) {
  std::string Path = Sample("shrinking.rom");
  romcheck::FlashWindow Window;
  std::string Error;
  ASSERT_TRUE(Window.Open({Path}, &Error)) << Error;
  EXPECT_EQ(Window.ByteAt(0xFFE00028), '_');  // the main volume's signature, read before the file shrinks
  ASSERT_EQ(truncate(Path.c_str(), 0x100000), 0);
  EXPECT_EQ(Window.ByteAt(0xFFE00029), 'F');  // its block was read whole
  EXPECT_EQ(Window.ReadError(), "");
  EXPECT_EQ(Window.ByteAt(0xFFFFFF00), 0xFF);  // the record's block is gone
  EXPECT_EQ(Window.ReadError(), Path + ": read failed or the file shrank while it was read");

  // The next image starts without the error.
  ASSERT_TRUE(Window.Open({Sample("whole.rom")}, &Error)) << Error;
  EXPECT_EQ(Window.ByteAt(0xFFFFFF00), 0xEA);
  EXPECT_EQ(Window.ReadError(), "");
}

TEST_F(RomCheckTest, AFileShorterThanItSaysGivesNoResults) {
  // A kernel attribute file says 4096 bytes and holds a few: the read of its block comes up short.
  std::string Path;
  for (const char *Candidate : {"/sys/kernel/profiling", "/sys/kernel/mm/transparent_hugepage/enabled"}) {
    struct stat Info;
    if (stat(Candidate, &Info) == 0 && S_ISREG(Info.st_mode) && Info.st_size == 4096) {
      Path = Candidate;
      break;
    }
  }
  if (Path.empty()) {
    GTEST_SKIP() << "no kernel attribute file here";
  }
  const std::string Reason = Path + ": read failed or the file shrank while it was read";
  Outcome Checked = Command({Path});
  EXPECT_EQ(Checked.Status, 2);
  EXPECT_EQ(Checked.Out, "");
  EXPECT_EQ(Checked.Err, "romcheck: " + Reason + "\n");
  Outcome Several = Command({"--json", Path, Sample("sample.rom")});
  EXPECT_EQ(Several.Status, 2);
  EXPECT_EQ(Several.Out.substr(0, Several.Out.find('\n') + 1),
            "{\"image\": \"" + Path + "\", \"problem\": \"" + Reason + "\"}\n");
}

// --- Variable presets ---------------------------------------------------------------

TEST_F(RomCheckTest, PresetsReachTheModule) {
  std::string Rom = Sample("ok.rom");
  // Presets file, the module's "firmware-version" attribute.
  const std::pair<const char *, const char *> Cases[] = {
      {"", "?"},
      {"# settings\n\nbios-version=  1.02 build 7\r\nruntime-files=Tools/\n", "1.02 build 7"},
      {"bios-version=\n", ""},
      {"runtime-files=/Runtime_Files/\n", "?"},
  };
  for (const auto &[Text, FirmwareVersion] : Cases) {
    std::string Vars = TextFile("vars.cfg", Text);
    Outcome Checked = Command({"--json", "--vars", Vars, Rom});
    EXPECT_EQ(Checked.Status, 0) << Text << Checked.Err;
    EXPECT_NE(Checked.Out.find(std::string("\"firmware_version\": \"") + FirmwareVersion + "\""),
              std::string::npos)
        << Text << Checked.Out;
  }
}

TEST_F(RomCheckTest, AStickSettingsFileGivesItsPresets) {
  // The stick's own settings file, saved by an editor that puts a byte-order mark first: the launcher's
  // keys are accepted as the launcher accepts them, and the two variables reach the module.
  std::string Rom = Sample("ok.rom");
  std::string Vars = TextFile("launcher.cfg", "\xEF\xBB\xBF# stick\r\nwhen-done=wait-key\r\n"
                                              "machine-lines=serial-or-console\r\npreload-service=no\r\n"
                                              "cycles=20\r\nwait-for-flash=no\r\nbios-version=" +
                                                  std::string(127, 'v') + "\r\nruntime-files=/Tools\r\n");
  Outcome Checked = Command({"--json", "--vars", Vars, Rom});
  EXPECT_EQ(Checked.Status, 0) << Checked.Err;
  EXPECT_NE(Checked.Out.find("\"firmware_version\": \"" + std::string(127, 'v') + "\""), std::string::npos)
      << Checked.Out;
}

TEST_F(RomCheckTest, BadPresetsAreRefusedWithTheirLine) {
  std::string Rom = Sample("ok.rom");
  const std::pair<std::string, const char *> Cases[] = {
      {"cycles=0\n", "line 1: cycles must be a number from 1 to 1000"},
      {"# x\npreload-service=maybe\n", "line 2: preload-service must be yes or no"},
      {"wait-for-flash=YES\n", "line 1: wait-for-flash must be yes or no"},
      {"when-done=reboot\n", "line 1: when-done must be wait-key or power-off"},
      {"machine-lines=screen\n", "line 1: machine-lines must be serial or serial-or-console"},
      // Every key the launcher takes, the module's two first, and nothing after them.
      {"boot-path=/x/\n", "line 1: unknown key (allowed: bios-version, runtime-files and the launcher's "
                          "preload-service, cycles, wait-for-flash, when-done, machine-lines, save-flash, report-url, load-module-as)\n"},
      {"runtime-files=/CON\n", "line 1: runtime-files must not name a device of FAT"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF" "bios-version=1\n", "line 1: character outside printable ASCII"},
      {"bios-version\n", "line 1: no '=' in line"},
      {"bios-version=a\tb\n", "line 1: character outside printable ASCII"},
      {std::string("bios-version=a\0b\n", 17), "line 1: character outside printable ASCII"},
      {"bios-version=1\nbios-version=2\n", "line 2: key given twice"},
      {"runtime-files=\n", "line 1: runtime-files must have 1 to 127 characters"},
      {"runtime-files=a b\n", "line 1: runtime-files may hold only letters"},
      {"bios-version=" + std::string(128, 'x') + "\n", "line 1: bios-version longer than 127 characters"},
      {std::string(4097, '#'), "larger than 4096 bytes"},
  };
  for (const auto &[Text, Reason] : Cases) {
    std::string Vars = TextFile("vars.cfg", Text);
    Outcome Checked = Command({"--vars", Vars, Rom});
    EXPECT_EQ(Checked.Status, 2) << Reason;
    EXPECT_EQ(Checked.Out, "") << Reason;
    EXPECT_NE(Checked.Err.find("romcheck: --vars " + Vars + ": " + Reason), std::string::npos)
        << Reason << " / " << Checked.Err;
  }
  fs::create_directory(Dir / "cfgdir");
  EXPECT_EQ(Command({"--vars", (Dir / "cfgdir").string(), Rom}).Status, 2);
  EXPECT_EQ(Command({"--vars", (Dir / "absent.cfg").string(), Rom}).Status, 2);
}

// --- Options -------------------------------------------------------------------------

TEST_F(RomCheckTest, BadOptionsAreRefused) {
  std::string Rom = Sample("ok.rom");
  const std::pair<std::vector<std::string>, const char *> Cases[] = {
      {{}, "no image given"},
      {{"--json"}, "no image given"},
      {{"--frobnicate", Rom}, "unknown option --frobnicate"},
      {{"--vars"}, "--vars needs a value"},
      {{"--json=yes", Rom}, "--json takes no value"},
      {{"--json", "--explain", Rom}, "--json already holds the explanation"},
      {{"--make-sample", (Dir / "s.rom").string(), "--explain"}, "--make-sample takes no image, --json, --explain"},
      {{"--break", "main-signature", Rom}, "--break and --force go with --make-sample"},
      {{"--force", Rom}, "--break and --force go with --make-sample"},
      {{"--make-sample", (Dir / "s.rom").string(), "--vars-store", Rom}, "--make-sample takes no image, --json"},
      {{"--make-sample", (Dir / "s.rom").string(), "--vars", Rom}, "--make-sample takes no image, --json"},
      {{"-h=x", Rom}, "unknown option -h=x"},
      {{"--make-sample", (Dir / "s.rom").string(), "--break", "volume-5"}, "--break: unknown check 'volume-5'"},
      {{"--make-sample", (Dir / "s.rom").string(), Rom}, "--make-sample takes no image"},
      {{"--make-sample", (Dir / "a.rom").string(), "--make-sample", (Dir / "b.rom").string()},
       "--make-sample given twice"},
  };
  for (const auto &[Args, Reason] : Cases) {
    Outcome Checked = Command(Args);
    EXPECT_EQ(Checked.Status, 2) << Reason;
    EXPECT_EQ(Checked.Out, "") << Reason;
    EXPECT_EQ(Checked.Err.rfind(std::string("romcheck: ") + Reason, 0), 0u) << Reason << " / " << Checked.Err;
  }
  EXPECT_EQ(Listing(), std::vector<std::string>{"ok.rom"});
}

TEST_F(RomCheckTest, OptionsTakeInlineValuesAndAnImageAfterTheEndOfOptions) {
  std::string Rom = Sample("ok.rom");
  std::string Vars = TextFile("v.cfg", "bios-version=7\n");
  Outcome Checked = Command({"--json", "--vars=" + Vars, "--", Rom});
  EXPECT_EQ(Checked.Status, 0) << Checked.Err;
  EXPECT_NE(Checked.Out.find("\"firmware_version\": \"7\""), std::string::npos) << Checked.Out;
  // After "--" a name that begins with '-' is the image, not an option.
  EXPECT_EQ(Command({"-no-such.rom"}).Err.rfind("romcheck: unknown option -no-such.rom", 0), 0u);
  EXPECT_EQ(Command({"--", "-no-such.rom"}).Err, "romcheck: -no-such.rom: no such file\n");
  // A lone '-' is a name, not an option.
  EXPECT_EQ(Command({"-"}).Err, "romcheck: -: no such file\n");
  Outcome Help = Command({"--help"});
  EXPECT_EQ(Help.Status, 0);
  EXPECT_EQ(Help.Out.rfind("usage: romcheck", 0), 0u);
}

TEST_F(RomCheckTest, VersionPrintsTheBuildAndChecksNothing) {
  // The text itself is held against the checkout's by tests/tools/build_identity_test.py.
  for (const std::vector<std::string> &Args : {std::vector<std::string>{"--version"},
                                                std::vector<std::string>{"--json", "--version", "absent.rom"}}) {
    Outcome Version = Command(Args);
    EXPECT_EQ(Version.Status, 0);
    EXPECT_EQ(Version.Err, "");
    EXPECT_TRUE(std::regex_match(Version.Out, std::regex("romcheck [0-9]+\\.[0-9]+\\.[0-9]+ \\(commit "
                                                         "([0-9a-f]{12}, (clean|modified)|unknown)\\)\n")))
        << Version.Out;
  }
}

// --- Several images in one call -------------------------------------------------------

TEST_F(RomCheckTest, SeveralImagesAreEachCheckedAndTheWorstStatusIsReturned) {
  std::string Good = Sample("good.rom");
  std::string Main = Sample("main.rom", romcheck::BREAK_MAIN_SIGNATURE);
  std::string Mac = Sample("mac.rom", romcheck::BREAK_MAC_CHECKSUM);
  std::string Absent = (Dir / "absent.rom").string();
  // The images in order, the exit status, and what each one's line must hold.
  const std::pair<std::vector<std::string>, int> Cases[] = {
      {{Good, Good}, 0}, {{Good, Main}, 1}, {{Main, Good}, 1},  {{Good, Absent}, 2},
      {{Absent, Main}, 2}, {{Main, Absent, Good}, 2}, {{Mac, Main}, 1},
  };
  auto Expected = [&](const std::string &Image) {
    if (Image == Absent) return std::string("\"problem\": \"" + Absent + ": no such file\"}");
    if (Image == Main) return std::string("\"code\": 1073741825, \"message\": \"Primary Checksum Signature Not Found\"");
    if (Image == Mac) return std::string("\"code\": 1073741833, \"message\": \"Boot ROM MAC Address Checksum Failed\"");
    return std::string("\"code\": 0, \"message\": \"\", \"pass\": true}, {\"number\": 2, \"name\": "
                       "\"Boot ROM FW GUID MAC Addr Checksum Test\", \"code\": 0");
  };
  for (const auto &[Images, Status] : Cases) {
    std::string Named;
    for (const std::string &Image : Images) Named += fs::path(Image).filename().string() + " ";
    std::vector<std::string> Args = {"--json"};
    Args.insert(Args.end(), Images.begin(), Images.end());
    Outcome Json = Command(Args);
    EXPECT_EQ(Json.Status, Status) << Named;
    std::istringstream Lines(Json.Out);
    std::string Line;
    for (const std::string &Image : Images) {
      ASSERT_TRUE(std::getline(Lines, Line)) << Named << "no line for " << Image;
      EXPECT_EQ(Line.rfind("{\"image\": \"" + Image + "\", ", 0), 0u) << Named << Line;
      EXPECT_NE(Line.find(Expected(Image)), std::string::npos) << Named << Line;
      EXPECT_EQ(Line.back(), '}') << Named << Line;
    }
    EXPECT_FALSE(std::getline(Lines, Line)) << Named << "a line too many: " << Line;
    // The table names each image above its results; the status is the same.
    std::vector<std::string> TableArgs(Images);
    Outcome Table = Command(TableArgs);
    EXPECT_EQ(Table.Status, Status) << Named;
    size_t At = 0;
    for (const std::string &Image : Images) {
      if (Image == Absent) {
        EXPECT_NE(Table.Err.find("romcheck: " + Absent + ": no such file\n"), std::string::npos) << Table.Err;
        continue;
      }
      At = Table.Out.find("image: " + Image + "\nNo.  Test", At);
      EXPECT_NE(At, std::string::npos) << Named << Table.Out;
    }
  }
  // A quote in a path is escaped in its line; a backslash makes the path take its printable form, so
  // that a backslash in "image" always starts an escape.
  std::string Odd = Sample("a\"b\\c.rom");
  Outcome Named = Command({"--json", Odd, Good});
  EXPECT_EQ(Named.Out.rfind("{\"image\": \"" + Dir.string() + "/a\\\"b\\\\x5Cc.rom\", \"tests\": [ {", 0), 0u) << Named.Out;
  // JSON is UTF-8: a path that is not (a byte of another code page, a cut or an overlong sequence, a
  // surrogate), or that holds a backslash, is given in the messages' printable form; one that is stays
  // as it is.
  const std::pair<std::string, std::string> Paths[] = {
      {"n\xFFx.rom", "n\\\\xFFx.rom"},
      {"cut\xC3.rom", "cut\\\\xC3.rom"},
      {"cut at the end\xE2\x82", "cut at the end\\\\xE2\\\\x82"},
      {"long\xC0\xAF.rom", "long\\\\xC0\\\\xAF.rom"},
      {"half\xED\xA0\x80.rom", "half\\\\xED\\\\xA0\\\\x80.rom"},
      {"\xF4\x90\x80\x80.rom", "\\\\xF4\\\\x90\\\\x80\\\\x80.rom"},
      {"\xF0\x8F\xBF\xBF.rom", "\\\\xF0\\\\x8F\\\\xBF\\\\xBF.rom"},
      {"caf\xC3\xA9 \xF0\x9F\x92\xBE.rom", "caf\xC3\xA9 \xF0\x9F\x92\xBE.rom"},
      {"back\\slash \xC3\xA9.rom", "back\\\\x5Cslash \\\\xC3\\\\xA9.rom"},
      {"a \\x41.rom", "a \\\\x5Cx41.rom"},
  };
  for (const auto &[Name, Shown] : Paths) {
    std::string Path = (Dir / Name).string();
    fs::copy_file(Good, Path, fs::copy_options::overwrite_existing);
    for (const std::string &Image : {Path, Path + ".absent"}) {
      Outcome Lines = Command({"--json", Image, Good});
      std::string First = Lines.Out.substr(0, Lines.Out.find('\n'));
      EXPECT_NE(First.find("/" + Shown + (Image == Path ? "\", \"tests\": [ {" : ".absent\", \"problem\": ")),
                std::string::npos) << Shown << ": " << First;
    }
  }
  // The table shows the path as the terminal may show it; a problem's text is escaped in its line too.
  Outcome OddTable = Command({Odd, Good});
  EXPECT_EQ(OddTable.Out.rfind("image: " + Dir.string() + "/a\"b\\x5Cc.rom\nNo.  Test", 0), 0u) << OddTable.Out;
  std::string Gone = (Dir / "gone\".rom").string();
  Outcome GoneJson = Command({"--json", Gone, Good});
  const std::string GoneEscaped = Dir.string() + "/gone\\\".rom";
  EXPECT_EQ(GoneJson.Out.rfind("{\"image\": \"" + GoneEscaped + "\", \"problem\": \"" + GoneEscaped + ": no such file\"}\n", 0),
            0u)
      << GoneJson.Out;
  // The built program returns the worst status too.
  EXPECT_EQ(RunProgram({"--json", Good, Main, Good}), 1);
  EXPECT_EQ(RunProgram({Good, Absent}), 2);
}

// --- Output ----------------------------------------------------------------------------

TEST_F(RomCheckTest, TableIsTheEmulatorRunsTable) {
  Outcome Checked = Command({Sample("mac.rom", romcheck::BREAK_MAC_CHECKSUM)});
  EXPECT_EQ(Checked.Status, 1);
  EXPECT_EQ(Checked.Out,
            "No.  Test                                     Result  Code        Message\n"
            "---  ---------------------------------------  ------  ----------  ------------------------------------\n"
            "1    Boot ROM Checksum Test                   PASS    0x00000000\n"
            "2    Boot ROM FW GUID MAC Addr Checksum Test  FAIL    0x40000009  Boot ROM MAC Address Checksum Failed\n"
            "\n"
            "module: firmware-version \"?\"\n");
}

TEST_F(RomCheckTest, JsonHoldsOneObjectPerTest) {
  Outcome Checked = Command({"--json", Sample("main.rom", romcheck::BREAK_MAIN_SIGNATURE)});
  EXPECT_EQ(Checked.Status, 1);
  EXPECT_EQ(Checked.Out,
            "{\"tests\": [\n"
            "  {\"number\": 1, \"name\": \"Boot ROM Checksum Test\", \"code\": 1073741825, "
            "\"message\": \"Primary Checksum Signature Not Found\", \"pass\": false},\n"
            "  {\"number\": 2, \"name\": \"Boot ROM FW GUID MAC Addr Checksum Test\", \"code\": 0, "
            "\"message\": \"\", \"pass\": true}\n"
            " ],\n"
            " \"firmware_version\": \"?\",\n"
            " \"image_bytes\": 2097152,\n"
            " \"reads_outside_image\": 0,\n"
            " \"explanation\": {\"image_start\": 4292870144, \"volumes\": [\n"
            "   {\"number\": 1, \"name\": \"main\", \"address\": 4292870144, \"header_bytes\": 64, "
            "\"inside_window\": true, \"below_image\": false, \"fv_length\": 1048576, \"next_address\": 4293918720, "
            "\"signature\": 1482049119, \"signature_text\": \"_FVX\", \"header_length\": 72, \"checksum_field\": 54719, "
            "\"header_sum\": 0, \"checksum_needed\": 54719, \"standard_sum\": 0, "
            "\"file_system_guid\": \"8C8CE578-8A3D-4F1C-9935-896185C32DD3\", \"file_system\": \"firmware file system 2\", "
            "\"erased\": false, \"code\": 1073741825, \"reason\": \"the signature at offset 40 reads 0x5856465F \\\"_FVX\\\", "
            "not 0x4856465F \\\"_FVH\\\"\"}\n"
            "  ],\n"
            "  \"volumes_code\": 1073741825,\n"
            "  \"mac_record\": {\"address\": 4294967040, \"bytes\": \"EA0242524F4D0134\", \"below_image\": false, "
            "\"magic\": 234, \"mac_address\": \"02:42:52:4F:4D:01\", \"byte_sum\": 307, \"low\": 51, \"high\": 1, "
            "\"carry\": 0, \"expected_checksum\": 52, \"checksum\": 52, \"code\": 0, \"reason\": \"\"}},\n"
            " \"flash_reads\": [\n"
            // The first volume's FvLength (0x100000) and its broken signature "_FVX", then the MAC record.
            "  {\"address\": 4292870176, \"bytes\": 4, \"data\": \"00001000\"},\n"
            "  {\"address\": 4292870184, \"bytes\": 4, \"data\": \"5F465658\"},\n"
            "  {\"address\": 4294967040, \"bytes\": 8, \"data\": \"EA0242524F4D0134\"}\n"
            " ]}\n");
}

TEST_F(RomCheckTest, FlashReadsAreTheBytesTheChecksRead) {
  std::vector<UINT8> Sample = romcheck::MakeSample(0);
  // The unbroken sample: all of each of the four 64-byte headers the chain reaches, and the record.
  const std::vector<std::pair<UINT32, size_t>> Unbroken = {
      {0xFFE00000, 64}, {0xFFF00000, 64}, {0xFFF80000, 64}, {0xFFFE0000, 64}, {0xFFFFFF00, 8}};
  // A broken signature ends the walk after that volume's FvLength and signature; a wrong MAC magic
  // ends the record's check after its first byte.
  const std::vector<std::pair<UINT32, size_t>> RecoverySignature = {
      {0xFFE00000, 64}, {0xFFF00020, 4}, {0xFFF00028, 4}, {0xFFFFFF00, 8}};
  const std::vector<std::pair<UINT32, size_t>> MacMagic = {
      {0xFFE00000, 64}, {0xFFF00000, 64}, {0xFFF80000, 64}, {0xFFFE0000, 64}, {0xFFFFFF00, 1}};
  const struct {
    uint32_t Breaks;
    const std::vector<std::pair<UINT32, size_t>> *Ranges;
  } Rows[] = {{0, &Unbroken},
              {romcheck::BREAK_RECOVERY_SIGNATURE, &RecoverySignature},
              {romcheck::BREAK_MAC_MAGIC, &MacMagic}};
  for (const auto &Row : Rows) {
    std::vector<UINT8> Image = romcheck::MakeSample(Row.Breaks);
    WriteBytes(Dir / "sample.rom", Image);
    romcheck::RunReport Report = RunOn({(Dir / "sample.rom").string()});
    ASSERT_EQ(Report.FlashReads.size(), Row.Ranges->size()) << Row.Breaks;
    for (size_t I = 0; I < Row.Ranges->size(); ++I) {
      const romcheck::FlashRange &Range = Report.FlashReads[I];
      const auto &[Address, Bytes] = (*Row.Ranges)[I];
      EXPECT_EQ(Range.Address, Address) << Row.Breaks << " range " << I;
      size_t Offset = Address - 0xFFE00000u;
      EXPECT_EQ(Range.Data, std::vector<UINT8>(Image.begin() + Offset, Image.begin() + Offset + Bytes))
          << Row.Breaks << " range " << I;
    }
  }
}

TEST_F(RomCheckTest, AReadBelowASmallImageIsReportedAsTheErasedFlashItRead) {
  std::vector<UINT8> Sample = romcheck::MakeSample(0);
  WriteBytes(Dir / "tail.rom", std::vector<UINT8>(Sample.end() - 256, Sample.end()));
  romcheck::RunReport Report = RunOn({(Dir / "tail.rom").string()});
  ASSERT_EQ(Report.FlashReads.size(), 3u);
  EXPECT_EQ(Report.FlashReads[0].Address, 0xFFE00020u);
  EXPECT_EQ(Report.FlashReads[0].Data, std::vector<UINT8>(4, 0xFF));
  EXPECT_EQ(Report.FlashReads[1].Data, std::vector<UINT8>(4, 0xFF));
  EXPECT_EQ(Report.FlashReads[2].Address, 0xFFFFFF00u);
}

TEST(RomCheckFlashRanges, ReadsAreSortedAndJoinedWhereTheyTouchOrOverlap) {
  using Ranges = std::vector<romcheck::FlashRange>;
  const struct {
    const char *Case;
    Ranges Reads;
    Ranges Wanted;
  } Rows[] = {
      {"none", {}, {}},
      {"touching, out of order", {{0x10, {3, 4}}, {0x0E, {1, 2}}}, {{0x0E, {1, 2, 3, 4}}}},
      {"a gap of one byte", {{0x10, {1}}, {0x12, {2}}}, {{0x10, {1}}, {0x12, {2}}}},
      {"overlapping", {{0x10, {1, 2, 3, 4}}, {0x12, {3, 4, 5, 6}}}, {{0x10, {1, 2, 3, 4, 5, 6}}}},
      {"inside another", {{0x10, {1, 2, 3, 4}}, {0x11, {2, 3}}}, {{0x10, {1, 2, 3, 4}}}},
      {"the same read twice", {{0x10, {7}}, {0x10, {7}}}, {{0x10, {7}}}},
      {"up to 4 GiB", {{0xFFFFFFFC, {1, 2, 3, 4}}, {0xFFFFFFFE, {3, 4}}}, {{0xFFFFFFFC, {1, 2, 3, 4}}}},
  };
  for (const auto &Row : Rows) {
    Ranges Merged = romcheck::MergeFlashRanges(Row.Reads);
    ASSERT_EQ(Merged.size(), Row.Wanted.size()) << Row.Case;
    for (size_t I = 0; I < Merged.size(); ++I) {
      EXPECT_EQ(Merged[I].Address, Row.Wanted[I].Address) << Row.Case;
      EXPECT_EQ(Merged[I].Data, Row.Wanted[I].Data) << Row.Case;
    }
  }
}

TEST_F(RomCheckTest, TheProgramExitsWithTheCommandsStatus) {
  EXPECT_EQ(RunProgram({Sample("ok.rom")}), 0);
  EXPECT_EQ(RunProgram({Sample("bad.rom", romcheck::BREAK_MAC_MAGIC)}), 1);
  EXPECT_EQ(RunProgram({(Dir / "absent.rom").string()}), 2);
  EXPECT_EQ(RunProgram({"--no-such-option"}), 2);
}

// --- Debian's firmware files --------------------------------------------------------------

// The firmware image files (.fd) that dpkg lists for the package, symbolic links included.
std::vector<std::string> PackageImages(const std::string &Package) {
  std::vector<std::string> Paths;
  std::ifstream List("/var/lib/dpkg/info/" + Package + ".list");
  for (std::string Line; std::getline(List, Line);) {
    if (Line.size() > 3 && Line.compare(Line.size() - 3, 3, ".fd") == 0) {
      Paths.push_back(Line);
    }
  }
  return Paths;
}

TEST(RomCheckFirmwareFiles, EveryImageOfDebiansOvmfPackagesRunsToTheEnd) {
  for (const char *Package : {"ovmf", "ovmf-ia32"}) {
    std::vector<std::string> Images = PackageImages(Package);
    ASSERT_FALSE(Images.empty()) << Package << " is not installed (scripts/setup.sh installs it)";
    for (const std::string &Image : Images) {
      Outcome Checked = Command({Image});
      EXPECT_TRUE(Checked.Status == 0 || Checked.Status == 1) << Image << ": " << Checked.Err;
      // Files smaller than the window get a note on the reads below their start, and nothing else.
      EXPECT_TRUE(Checked.Err.empty() || Checked.Err.rfind("romcheck: note: the flash is ", 0) == 0)
          << Image << ": " << Checked.Err;
      Outcome Json = Command({"--json", Image});
      EXPECT_EQ(Json.Status, Checked.Status) << Image;
      // The explanation is checked against the module's codes on the way; a disagreement exits with 2.
      Outcome Explained = Command({"--explain", Image});
      EXPECT_EQ(Explained.Status, Checked.Status) << Image << ": " << Explained.Err;
    }
  }
}

TEST(RomCheckFirmwareFiles, Ovmf32FlashPlacedAsTheEmulatorPlacesIt) {
  const std::string Code = "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd";
  const std::string Vars = "/usr/share/OVMF/OVMF32_VARS_4M.fd";
  romcheck::RunReport Alone = RunOn({Code});
  romcheck::RunReport Flash = RunOn({Vars, Code});
  // The code file alone covers the window, so the variable store below it changes nothing.
  EXPECT_EQ(CodesOf(Flash), CodesOf(Alone));
  EXPECT_EQ(Flash.ReadsOutsideImage, 0u);
  EXPECT_EQ(Command({"--vars-store", Vars, Code}).Status, romcheck::ExitStatusOf(Flash));
}

}  // namespace
