// The printer simulator answering the dialogue over a real pseudo-terminal, driven from the
// test with plain bytes as the loader and the driver send them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>

#include "printer_sim_fixture.h"
#include "tools/printer-sim/printer_simulator.h"

namespace {

using namespace std::chrono_literals;
using printersim::PrinterSimulator;
using printersim::SimulatorOptions;
using printersim::Snapshot;
using simtest::Bytes;

// The port number under which the simulator links its pseudo-terminal; the tests look for that
// link as "com7".
constexpr int kCom = 7;

// A script that does not parse fails the test but still yields options without faults, because
// ASSERT cannot be used in a function that returns a value.
printersim::SimulatorOptions WithFaults(const char* script) {
  SimulatorOptions options;
  std::string error;
  const auto rules = printersim::ParseFaultScript(script, error);
  EXPECT_TRUE(rules) << error;
  if (rules) options.faults = *rules;
  return options;
}

class PtyDevice : public testing::Test {
 protected:
  // The order matters: the pseudo-terminal must be attached before the device starts, and its path
  // is known only then. Options are handed over here, so a test has to set them before the call.
  void StartDevice(SimulatorOptions options = {}) {
    sim_ = std::make_unique<PrinterSimulator>(std::move(options));
    std::string error;
    ASSERT_TRUE(sim_->AttachPseudoTerminal(dir_.Path(), kCom, error)) << error;
    ASSERT_TRUE(sim_->Start());
    end_ = std::make_unique<simtest::ProgramEnd>(sim_->SubordinatePath());
    ASSERT_TRUE(end_->Open());
  }
  Bytes SendBlock(unsigned index) {
    return simtest::SendBlock(*end_, simtest::MakeBlock(image_, index));
  }
  // Nothing more comes from the device for a short while.
  void ExpectQuiet() { EXPECT_EQ(end_->Read(1, 150ms), Bytes{}); }

  // Members are destroyed in reverse order: the program's end closes first, then the simulator
  // goes, and the directory holding its link and image file is removed last.
  simtest::TempDir dir_;
  Bytes image_ = simtest::TestImage();
  std::unique_ptr<PrinterSimulator> sim_;
  std::unique_ptr<simtest::ProgramEnd> end_;
};

TEST_F(PtyDevice, LinksItsPortAndAcceptsAWellFormedBlock) {
  StartDevice();
  EXPECT_EQ(std::filesystem::read_symlink(dir_.File("com7")), sim_->SubordinatePath());
  const simtest::BlockHalves block = simtest::MakeBlock(image_, 0);
  // The three bytes are the ACK for ESC 1, the status after the first half and the verdict after
  // the second.
  EXPECT_EQ(simtest::SendBlock(*end_, block), (Bytes{0x06, 0x00, 0x00}));

  const Snapshot state = sim_->State();
  ASSERT_EQ(state.blocks.size(), 1u);
  EXPECT_TRUE(state.blocks[0].stored);
  EXPECT_EQ(state.blocks[0].address, 0x0100);
  EXPECT_TRUE(state.blockReceived[0]);
  EXPECT_FALSE(state.blockReceived[1]);
  EXPECT_TRUE(std::equal(image_.begin(), image_.begin() + 256, state.image.begin()));
  // Byte 256 is the first of block 1, which was never sent, so it still holds the 0xFF fill.
  EXPECT_EQ(state.image[256], 0xFF);
  // One block is recorded as two exchanges: the command with its first half, then a continuation
  // with the second half.
  ASSERT_EQ(state.exchanges.size(), 2u);
  EXPECT_EQ(state.exchanges[0].command, 1);
  EXPECT_FALSE(state.exchanges[0].continuation);
  EXPECT_EQ(state.exchanges[0].data, block.first);
  EXPECT_EQ(state.exchanges[0].sent, (Bytes{0x06, 0x00}));
  EXPECT_TRUE(state.exchanges[1].continuation);
  EXPECT_EQ(state.exchanges[1].data, block.second);
  EXPECT_EQ(state.exchanges[1].sent, Bytes{0x00});
  EXPECT_TRUE(state.exchanges[1].complete);
  // ESC 1, then 2 address and 128 data bytes, then 128 data and 2 checksum bytes: 262 in all.
  EXPECT_EQ(state.counters.bytesReceived, 2u + 130 + 130);
  EXPECT_EQ(state.counters.blocksAccepted, 1u);
}

// Where one bit of a block goes wrong on the way: the checksum no longer matches.
class CorruptedBlock : public PtyDevice,
                       public testing::WithParamInterface<std::pair<bool, int>> {};

// The flipped bit is not always in the data. At byte 1 of the first half, address 0x0103 turns
// into 0x0113, which is still a valid block address (19), so only the checksum can give the damage
// away and the answer has to be 1, not 2.
TEST_P(CorruptedBlock, IsRefusedWith1AndAcceptedWhenRepeated) {
  StartDevice();
  simtest::BlockHalves block = simtest::MakeBlock(image_, 3);
  const auto [inFirst, position] = GetParam();
  (inFirst ? block.first : block.second)[static_cast<std::size_t>(position)] ^= 0x10;
  EXPECT_EQ(simtest::SendBlock(*end_, block), (Bytes{0x06, 0x00, 0x01}));
  Snapshot state = sim_->State();
  // A refused block is still recorded in `blocks`, only not marked as stored.
  EXPECT_FALSE(state.blocks.back().stored);
  EXPECT_EQ(state.counters.checksumErrors, 1u);
  EXPECT_FALSE(state.blockReceived[3]);

  // The fixture's SendBlock builds the block afresh from the image, so this repeat carries no
  // damage.
  EXPECT_EQ(SendBlock(3), (Bytes{0x06, 0x00, 0x00}));
  EXPECT_TRUE(sim_->State().blockReceived[3]);
}

INSTANTIATE_TEST_SUITE_P(Positions, CorruptedBlock,
                         testing::Values(std::pair{true, 1},     // address low byte
                                         std::pair{true, 70},    // first-half data
                                         std::pair{false, 0},    // second-half data
                                         std::pair{false, 128},  // checksum high byte
                                         std::pair{false, 129}),
                         [](const testing::TestParamInfo<std::pair<bool, int>>& info) {
                           return std::string(info.param.first ? "FirstHalf" : "SecondHalf") +
                                  "_Byte" + std::to_string(info.param.second);
                         });  // checksum low byte

// Blocks 0 to 63 live at 0x0100 to 0x013F, so 0x0140 is the first address past the end. MakeBlock
// computes the checksum over the address it is given, so these blocks are wrong in their address
// alone and must not count as checksum errors.
TEST_F(PtyDevice, AnswersAWrongBlockAddressWith2AndStoresNothing) {
  StartDevice();
  for (const std::uint16_t address : {0x0140, 0x0205, 0x0000}) {
    EXPECT_EQ(simtest::SendBlock(*end_, simtest::MakeBlock(image_, 0, address)),
              (Bytes{0x06, 0x00, 0x02}))
        << address;
  }
  const Snapshot state = sim_->State();
  EXPECT_EQ(state.counters.addressErrors, 3u);
  EXPECT_EQ(state.counters.checksumErrors, 0u);
  EXPECT_EQ(std::count(state.blockReceived.begin(), state.blockReceived.end(), true), 0);
}

// Block 9 goes out with address 0x0109 and must land at bytes 2304 to 2559, though no block before
// it was sent.
TEST_F(PtyDevice, StoresABlockWhereItsAddressSays) {
  StartDevice();
  EXPECT_EQ(SendBlock(9), (Bytes{0x06, 0x00, 0x00}));
  const Snapshot state = sim_->State();
  EXPECT_TRUE(state.blockReceived[9]);
  EXPECT_TRUE(std::equal(image_.begin() + 9 * 256, image_.begin() + 10 * 256,
                         state.image.begin() + 9 * 256));
}

// One script and the bytes simtest::SendBlock collects under it. The list ends at the first answer
// that stops the loader, so {0x15} means that neither half was sent.
struct FaultCase {
  const char* script;
  Bytes answers;  // what the loader's way of sending block 0 gets
};

// googletest finds this overload by the argument's type and prints the script in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.script; }

class FaultedBlock : public PtyDevice, public testing::WithParamInterface<FaultCase> {};

// A rule without a repeat count fires once. The quiet check comes before the second attempt
// because a leftover byte would be read there as the ACK and put every later answer one step off.
TEST_P(FaultedBlock, AnswersAsScriptedOnceAndThenNormally) {
  StartDevice(WithFaults(GetParam().script));
  EXPECT_EQ(SendBlock(0), GetParam().answers);
  ExpectQuiet();
  EXPECT_FALSE(sim_->State().blockReceived[0]);
  EXPECT_EQ(sim_->State().counters.faultsFired, 1u);
  EXPECT_EQ(SendBlock(0), (Bytes{0x06, 0x00, 0x00}));
  EXPECT_TRUE(sim_->State().blockReceived[0]);
}

// `at` picks the answer that is changed: prefix is the one to ESC 1, first the one after the first
// half. Without it a block rule changes the verdict, while the cmd=1 rule acts on the very first
// answer. The silent cases end only when Read has waited its 2 s.
INSTANTIATE_TEST_SUITE_P(Scripts, FaultedBlock,
                         testing::Values(FaultCase{"block=0:answer=1", {0x06, 0x00, 0x01}},
                                         FaultCase{"block=0:answer=2", {0x06, 0x00, 0x02}},
                                         FaultCase{"block=0:at=prefix:nak", {0x15}},
                                         FaultCase{"cmd=1:answer=0x07", {0x07}},
                                         FaultCase{"block=0:at=first:answer=5", {0x06, 0x05}},
                                         FaultCase{"block=*:at=first:silent", {0x06}},
                                         FaultCase{"block=0:at=prefix:silent", {}}),
                         [](const testing::TestParamInfo<FaultCase>& info) {
                           return simtest::TextName(info.param.script);
                         });

TEST_F(PtyDevice, RepeatsAScriptedAnswerAsOftenAsAsked) {
  StartDevice(WithFaults("block=0:answer=1x3"));
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_EQ(SendBlock(0), (Bytes{0x06, 0x00, 0x01})) << attempt;
  }
  // The three attempts above used up the x3, so the fourth goes through.
  EXPECT_EQ(SendBlock(0), (Bytes{0x06, 0x00, 0x00}));
  // A rule for one block leaves the others alone.
  EXPECT_EQ(SendBlock(1), (Bytes{0x06, 0x00, 0x00}));
  EXPECT_EQ(sim_->State().counters.faultsFired, 3u);
}

// At the prefix the device has seen only ESC 1 and no address, so the rule can go only by the
// block due next. Once block 0 is stored that is block 1.
TEST_F(PtyDevice, ScriptedPrefixFaultsActOnTheBlockExpectedNext) {
  StartDevice(WithFaults("block=1:at=prefix:nak"));
  EXPECT_EQ(SendBlock(0), (Bytes{0x06, 0x00, 0x00}));
  EXPECT_EQ(SendBlock(1), Bytes{0x15});
  EXPECT_EQ(SendBlock(1), (Bytes{0x06, 0x00, 0x00}));
}

TEST_F(PtyDevice, SendsScriptedNoiseThatIsNoGoodAnswer) {
  StartDevice(WithFaults("block=0:at=prefix:garbage=6"));
  // Written by hand, since simtest::SendBlock would read just one of the six noise bytes and leave
  // the rest on the line.
  end_->Write({0x1B, 0x01});
  const Bytes noise = end_->Read(6);
  ASSERT_EQ(noise.size(), 6u);
  // The first byte decides how a loader reads the answer, so it must look neither like the ACK nor
  // like a good status.
  EXPECT_NE(noise[0], 0x06);
  EXPECT_NE(noise[0], 0x00);
  ExpectQuiet();
  EXPECT_EQ(SendBlock(0), (Bytes{0x06, 0x00, 0x00}));
}

// Driven step by step because simtest::SendBlock takes one byte as the status and would leave the
// two that follow unread.
TEST_F(PtyDevice, Status122IsFollowedByItsTwoBytes) {
  StartDevice(WithFaults("block=0:at=first:answer=122"));
  end_->Write({0x1B, 0x01});
  EXPECT_EQ(end_->Read(1), Bytes{0x06});
  end_->Write(simtest::MakeBlock(image_, 0).first);
  EXPECT_EQ(end_->Read(3), (Bytes{122, 0x00, 0x00}));
  ExpectQuiet();
}

TEST_F(PtyDevice, SendsScriptedBytesAndGoesOnWhenTheyBeginWithItsOwnAnswer) {
  // The first rule's bytes begin with 0x00, the device's normal status, so the block goes on. The
  // second rule's begin with 7 where the ACK 6 is due, so that command ends.
  StartDevice(WithFaults("block=0:at=first:send=0,0x15;block=1:at=prefix:send=7,6"));
  const simtest::BlockHalves block = simtest::MakeBlock(image_, 0);
  end_->Write({0x1B, 0x01});
  EXPECT_EQ(end_->Read(1), Bytes{0x06});
  end_->Write(block.first);
  // The NAK waits where a continuation with a first answer would read it.
  EXPECT_EQ(end_->Read(2), (Bytes{0x00, 0x15}));
  // The 0x15 was already read above, so the next byte on the line is the verdict for the whole
  // block.
  end_->Write(block.second);
  EXPECT_EQ(end_->Read(1), Bytes{0x00});
  EXPECT_TRUE(sim_->State().blockReceived[0]);
  // Bytes that do not begin with the ACK end the command.
  end_->Write({0x1B, 0x01});
  EXPECT_EQ(end_->Read(2), (Bytes{0x07, 0x06}));
  // The command that was cut short stays on record, marked as not complete.
  EXPECT_FALSE(sim_->State().exchanges.back().complete);
  EXPECT_EQ(SendBlock(1), (Bytes{0x06, 0x00, 0x00}));
}

// The delay holds back the verdict alone, so the clock starts just before the second half is
// written. The bound of 250 ms leaves some slack below the scripted 300, and Read's default wait
// of 2 s is long enough to outlast the delay.
TEST_F(PtyDevice, AnswersLateWhenScripted) {
  StartDevice(WithFaults("block=0:delay=300"));
  const simtest::BlockHalves block = simtest::MakeBlock(image_, 0);
  end_->Write({0x1B, 0x01});
  EXPECT_EQ(end_->Read(1), Bytes{0x06});
  end_->Write(block.first);
  EXPECT_EQ(end_->Read(1), Bytes{0x00});
  const auto sent = std::chrono::steady_clock::now();
  end_->Write(block.second);
  EXPECT_EQ(end_->Read(1), Bytes{0x00});
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 250ms);
  EXPECT_TRUE(sim_->State().blockReceived[0]);
}

TEST_F(PtyDevice, HangsUpAtTheScriptedBlock) {
  StartDevice(WithFaults("block=1:hangup"));
  EXPECT_EQ(SendBlock(0), (Bytes{0x06, 0x00, 0x00}));
  // Both halves are taken, and the line drops where the verdict would come, so only two answers
  // arrive.
  EXPECT_EQ(SendBlock(1), (Bytes{0x06, 0x00}));
  EXPECT_TRUE(end_->SeesHangup(2s));
  // The test can see the line drop before the simulator has noted it in its state, so the state is
  // waited for and not read at once.
  EXPECT_TRUE(sim_->WaitFor([](const Snapshot& s) { return s.hungUp; }, 2s));
  EXPECT_FALSE(sim_->State().blockReceived[1]);
  EXPECT_NE(sim_->Verdict().find("hung up"), std::string::npos);
}

// The tenth byte is the eighth of the first half, after the 2 bytes of ESC 1. The count must stop
// at exactly 10 although 132 bytes were written.
TEST_F(PtyDevice, HangsUpAfterTheScriptedByteCount) {
  StartDevice(WithFaults("byte=10:hangup"));
  end_->Write({0x1B, 0x01});
  EXPECT_EQ(end_->Read(1), Bytes{0x06});
  end_->Write(simtest::MakeBlock(image_, 0).first);
  EXPECT_TRUE(end_->SeesHangup(2s));
  EXPECT_TRUE(sim_->WaitFor([](const Snapshot& s) { return s.hungUp; }, 2s));
  EXPECT_EQ(sim_->State().counters.bytesReceived, 10u);
}

TEST_F(PtyDevice, DropsACommandWhoseDataStopAndWaitsForTheNext) {
  SimulatorOptions options;
  // Sets how long the device waits for missing data before it drops the command; kept short so
  // that the test is quick.
  options.resyncMs = 200;
  StartDevice(options);
  end_->Write({0x1B, 0x01});
  EXPECT_EQ(end_->Read(1), Bytes{0x06});
  end_->Write(simtest::MakeBlock(image_, 0).first);
  EXPECT_EQ(end_->Read(1), Bytes{0x00});
  // No second half: the device gives up on the block, so the next ESC 1 is a command again.
  ASSERT_TRUE(sim_->WaitFor([](const Snapshot& s) { return s.counters.resyncs > 0; }, 5s));
  EXPECT_EQ(SendBlock(0), (Bytes{0x06, 0x00, 0x00}));
  // Still 1 after a whole block, so a dialogue that runs to its end adds no resync.
  EXPECT_EQ(sim_->State().counters.resyncs, 1u);
}

// The three bytes before ESC are counted but not answered, so the first thing to read is the reply
// to command 255. The 0x06 among them shows that an ACK from the program's side means nothing
// here.
TEST_F(PtyDevice, IgnoresBytesOutsideADialogue) {
  StartDevice();
  end_->Write({0x55, 0x00, 0x06});
  end_->Write({0x1B, 0xFF});
  EXPECT_EQ(end_->Read(2), (Bytes{0x06, 0x74}));
  EXPECT_EQ(sim_->State().counters.strayBytes, 3u);
}

TEST_F(PtyDevice, ReceivesAWholeImageAndWritesIt) {
  SimulatorOptions options;
  options.imagePath = dir_.File("received.bin");
  StartDevice(options);
  // 64 blocks of 256 bytes make up the 16384 of the image. ASSERT stops at the first bad block, as
  // the checks below need all of them.
  for (unsigned i = 0; i < 64; ++i) ASSERT_EQ(SendBlock(i), (Bytes{0x06, 0x00, 0x00})) << i;
  // The file is there by the time the last answer has arrived.
  EXPECT_EQ(simtest::ReadFile(options.imagePath), image_);
  // The image counts as complete once the last answer is written, which the answer may outrun.
  EXPECT_TRUE(sim_->WaitFor([](const Snapshot& s) { return s.imageComplete; }, 2s));
  const Snapshot state = sim_->State();
  EXPECT_EQ(state.image, image_);
  EXPECT_EQ(sim_->Verdict(), "image received: 16384 bytes, 64 blocks");

  std::string error;
  // WriteImage can be called at any path besides the one in the options; a path whose directory
  // does not exist must give false and an error text.
  ASSERT_TRUE(sim_->WriteImage(dir_.File("copy.bin"), error)) << error;
  EXPECT_EQ(simtest::ReadFile(dir_.File("copy.bin")), image_);
  EXPECT_FALSE(sim_->WriteImage(dir_.File("no/such/dir/copy.bin"), error));
  EXPECT_FALSE(error.empty());
}

// Blocks 0 and 1 are in, so the first one missing is 2. Stop must leave that verdict alone, write
// what was received and remove the com7 link.
TEST_F(PtyDevice, TellsWhatIsMissingAndWritesThePartOnStop) {
  SimulatorOptions options;
  options.imagePath = dir_.File("partial.bin");
  StartDevice(options);
  EXPECT_EQ(SendBlock(0), (Bytes{0x06, 0x00, 0x00}));
  EXPECT_EQ(SendBlock(1), (Bytes{0x06, 0x00, 0x00}));
  EXPECT_EQ(sim_->Verdict(), "image incomplete: 2 of 64 blocks, first missing block 2");
  sim_->Stop();
  // Ending the simulator is no loss of the line.
  EXPECT_EQ(sim_->Verdict(), "image incomplete: 2 of 64 blocks, first missing block 2");
  const Bytes partial = simtest::ReadFile(options.imagePath);
  // The partial file has the full 16384 bytes: 512 received ones, then the 0xFF fill from byte 512
  // on.
  ASSERT_EQ(partial.size(), image_.size());
  EXPECT_TRUE(std::equal(image_.begin(), image_.begin() + 512, partial.begin()));
  EXPECT_EQ(partial[512], 0xFF);
  EXPECT_FALSE(std::filesystem::exists(dir_.File("com7")));
}

TEST(CompareImage, SaysIdenticalOrWhereItDiffers) {
  simtest::TempDir dir;
  const Bytes image = simtest::TestImage();
  simtest::WriteFile(dir.File("same.bin"), image);
  bool identical = false;
  EXPECT_EQ(printersim::CompareImage(image, dir.File("same.bin"), identical), "identical");
  EXPECT_TRUE(identical);

  Bytes other = image;
  // Byte 300 is byte 44 of block 1, as 300 = 256 + 44, and the message has to name both numbers.
  other[300] ^= 0xFF;
  simtest::WriteFile(dir.File("other.bin"), other);
  const std::string differs = printersim::CompareImage(image, dir.File("other.bin"), identical);
  // The flag is still true from the comparison above, so this shows that CompareImage clears it.
  EXPECT_FALSE(identical);
  EXPECT_NE(differs.find("byte 300 (block 1)"), std::string::npos) << differs;

  simtest::WriteFile(dir.File("short.bin"), Bytes(image.begin(), image.begin() + 100));
  EXPECT_NE(printersim::CompareImage(image, dir.File("short.bin"), identical).find("length"),
            std::string::npos);
  EXPECT_FALSE(identical);
  EXPECT_NE(printersim::CompareImage(image, dir.File("none.bin"), identical).find("cannot read"),
            std::string::npos);
}

// One request and its exact answer; `name` becomes the test's name, so it may hold only letters,
// digits and underscores.
struct CommandCase {
  const char* name;
  Bytes request;
  Bytes answer;
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

// The answer is 43 bytes whatever the text: ACK, 0x00, the kind, then a field of 40. The text is
// padded with spaces up to `length` and with zeros after it. "KASA 1" with length 20 gives 6
// characters, 14 spaces and 20 zeros.
Bytes WithText(std::uint8_t kind, const std::string& characters, std::size_t length) {
  Bytes answer{0x06, 0x00, kind};
  for (std::size_t i = 0; i < 40; ++i) {
    answer.push_back(
        i < length ? static_cast<std::uint8_t>(i < characters.size() ? characters[i] : ' ') : 0);
  }
  return answer;
}

class DeviceCommand : public PtyDevice, public testing::WithParamInterface<CommandCase> {};

TEST_P(DeviceCommand, IsAnsweredFromTheProfile) {
  SimulatorOptions options;
  // The index is the text number the request names in its third byte, and the first member of the
  // pair is the kind that comes back in the answer.
  options.profile.texts[3] = {0, "PARAGON FISKALNY"};
  options.profile.texts[4] = {1, "KASA 1"};
  StartDevice(options);
  end_->Write(GetParam().request);
  // Reads just as many bytes as the answer should have; the quiet check that follows catches a
  // device that sends more.
  EXPECT_EQ(end_->Read(GetParam().answer.size()), GetParam().answer);
  ExpectQuiet();
  EXPECT_TRUE(sim_->State().exchanges.back().complete);
}

// A key is followed by its complement: 0x0E and 0xF1 add up to 0xFF and are taken, while 0x0E sent
// twice is refused with 0x01. The four status commands answer with the bare status byte and no
// ACK. Text 9 is never set and reads as 40 spaces, and an unknown command gets the NAK 0x15.
INSTANTIATE_TEST_SUITE_P(
    Table, DeviceCommand,
    testing::Values(CommandCase{"DeviceType", {0x1B, 254}, {0x06, 0x74, 0x03, 'A'}},
                    CommandCase{"TypeCode", {0x1B, 255}, {0x06, 0x74}},
                    CommandCase{"Version", {0x1B, 91}, {0x06, 0x30}},
                    CommandCase{"Identifier",
                                {0x1B, 113},
                                {0x06, 'A', 'B', 'C', '1', '2', '3', '4', '5', '6', '7', '8'}},
                    CommandCase{"DeviceNumber", {0x1B, 192}, {0x06, '0', '7'}},
                    CommandCase{"Status155", {0x1B, 155}, {0x01}},
                    CommandCase{"Status148", {0x1B, 148}, {0x00}},
                    CommandCase{"Status149", {0x1B, 149}, {0x00}},
                    CommandCase{"Status150", {0x1B, 150}, {0x40}},
                    CommandCase{"Pending", {0x1B, 102}, {0x06, 0x00, 0x00}},
                    CommandCase{"Key", {0x1B, 249, 0x0E, 0xF1}, {0x06, 0x00}},
                    CommandCase{"KeyWithBadComplement", {0x1B, 249, 0x0E, 0x0E}, {0x06, 0x01}},
                    CommandCase{"LongText", {0x1B, 157, 3}, WithText(0, "PARAGON FISKALNY", 40)},
                    CommandCase{"ShortText", {0x1B, 157, 4}, WithText(1, "KASA 1", 20)},
                    CommandCase{"UnsetText", {0x1B, 157, 9}, WithText(0, "", 40)},
                    CommandCase{"Unknown", {0x1B, 7}, {0x15}}),
    [](const auto& info) { return std::string(info.param.name); });

// 0x16 and 0xE9 are complements, so this key is taken. 0x0C would need 0xF3, so with 0x00 it is
// refused and must not show up in `keys`.
TEST_F(PtyDevice, RecordsTheKeysItTook) {
  StartDevice();
  end_->Write({0x1B, 249, 0x16, 0xE9});
  EXPECT_EQ(end_->Read(2), (Bytes{0x06, 0x00}));
  end_->Write({0x1B, 249, 0x0C, 0x00});
  EXPECT_EQ(end_->Read(2), (Bytes{0x06, 0x01}));
  EXPECT_EQ(sim_->State().keys, Bytes{0x16});
}

TEST_F(PtyDevice, ProfileShapesTheIdentification) {
  SimulatorOptions options;
  options.profile.typeCode = 0x66;
  options.profile.version = 1;
  options.profile.letter = 'A';
  options.profile.identifier = "XYZ123456789";
  // With this off the device answers command 254 like one it does not know, with a lone NAK.
  options.profile.knowsCommand254 = false;
  options.profile.status155 = 0x05;
  StartDevice(options);
  end_->Write({0x1B, 254});
  EXPECT_EQ(end_->Read(1), Bytes{0x15});
  ExpectQuiet();
  end_->Write({0x1B, 113});
  // One ACK and the 12 characters of the identifier; the ACK is skipped in the comparison.
  const Bytes id = end_->Read(13);
  EXPECT_EQ(std::string(id.begin() + 1, id.end()), "XYZ123456789");
  end_->Write({0x1B, 155});
  EXPECT_EQ(end_->Read(1), Bytes{0x05});
}

TEST_F(PtyDevice, ScriptedCommandFaultsChangeTheAnswer) {
  // Command 155 has a single answer, so its rule needs no `at`. Command 249 answers twice, and
  // at=final leaves the ACK alone and changes the second byte.
  StartDevice(WithFaults("cmd=155:answer=0x04;cmd=249:at=final:answer=7;cmd=255:delay=200"));
  end_->Write({0x1B, 155});
  EXPECT_EQ(end_->Read(1), Bytes{0x04});
  end_->Write({0x1B, 249, 0x0E, 0xF1});
  EXPECT_EQ(end_->Read(2), (Bytes{0x06, 0x07}));
  const auto asked = std::chrono::steady_clock::now();
  end_->Write({0x1B, 255});
  EXPECT_EQ(end_->Read(2), (Bytes{0x06, 0x74}));
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 150ms);
  // The key came with a correct complement, but the scripted 7 refused it, so it is not recorded.
  EXPECT_TRUE(sim_->State().keys.empty());
}

TEST_F(PtyDevice, PacesItsSideAtTheGivenSpeed) {
  SimulatorOptions options;
  std::string error;
  options.pacing = *printersim::ParsePacing("9600:8N1", error);
  StartDevice(options);
  // 3 bytes in and 43 out at 9600 baud 8N1 (1.04 ms a byte): at least 48 ms on the wire.
  const auto asked = std::chrono::steady_clock::now();
  end_->Write({0x1B, 157, 3});
  EXPECT_EQ(end_->Read(43).size(), 43u);
  // The bound is below the computed 48 ms to leave slack for timing.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 40ms);
}

TEST_F(PtyDevice, LogsTheWireInHex) {
  // Shared ownership, because the simulator holds the callback and belongs to the fixture, which
  // outlives the locals of this test. Plain locals captured by reference would dangle by then.
  auto lines = std::make_shared<std::vector<std::string>>();
  auto mutex = std::make_shared<std::mutex>();
  SimulatorOptions options;
  options.wireLog = [lines, mutex](std::string_view line) {
    std::lock_guard lock(*mutex);
    lines->emplace_back(line);
  };
  StartDevice(options);
  end_->Write({0x1B, 255});
  EXPECT_EQ(end_->Read(2), (Bytes{0x06, 0x74}));
  // Stopped before the log is read, so that both lines are in.
  sim_->Stop();
  std::lock_guard lock(*mutex);
  // One line for the two bytes received and one for the two sent, not one for each byte.
  ASSERT_EQ(lines->size(), 2u);
  EXPECT_NE((*lines)[0].find(" rx 1B FF"), std::string::npos) << (*lines)[0];
  EXPECT_EQ((*lines)[0][0], '+');
  EXPECT_NE((*lines)[1].find(" tx 06 74"), std::string::npos) << (*lines)[1];
}

}  // namespace
