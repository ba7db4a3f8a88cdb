/*
 * Google Test checks of the base classes in KQClasses: nested progress reporting, change
 * notifications passed up an owner chain, file loading and saving through overridable hooks, an
 * owning object list, a name list found by hash, and a tagged binary stream format. Small
 * subclasses stand at the hooks and record what the base class does to them, so the tests compare
 * recorded events, bytes or live-object counts with exact values. The persistence tests build on
 * each other's facts: the byte layouts fixed in the wire and 80-bit float tests explain the
 * damaged inputs used later. A class must be registered before a list holding its objects is read
 * back, because the reader finds it by name.
 */
#include "KQClasses.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "TestTempDir.h"
#include "platform/StringList.h"

namespace fs = std::filesystem;

namespace {

// ================================================================ progress

struct TEvent {
  TKQProgressStage Stage;
  int Percent;
  std::string Text;
  // Member-wise equality lets a whole event vector be compared in one EXPECT_EQ, so an extra,
  // missing or reordered event fails too.
  bool operator==(const TEvent&) const = default;
};

// Google Test picks this up to print events when a comparison fails; without it the values would
// appear as raw bytes.
std::ostream& operator<<(std::ostream& os, const TEvent& e) {
  return os << "{" << int(e.Stage) << "," << e.Percent << ",\"" << e.Text << "\"}";
}

// Turns each progress callback into a stored event. The handler captures this, so the recorder
// must stay at one address while it is in use; the table cases take it by reference for that
// reason.
class TRecorder : public TKQProgressAbleObject {
public:
  TRecorder() {
    SetOnProgress([this](TObject* sender, TKQProgressStage stage, uint8_t percent, bool, const TRect& area,
                         const std::string& text, bool&) {
      EXPECT_EQ(sender, this);
      Events.push_back({stage, percent, text});
      LastArea = area;
    });
  }
  std::vector<TEvent> Events;
  // Holds only the area of the latest callback, unlike Events, which keeps the whole sequence.
  TRect LastArea{};
};

TEST(Progress, SectionTable) {
  // Each case scripts calls on a fresh recorder and lists the full event sequence expected. A step
  // counts in percent of the innermost section, while the events carry the percent of the whole
  // operation.
  struct Case {
    const char* what;
    std::function<void(TRecorder&)> run;
    std::vector<TEvent> events;
  };
  const Case cases[] = {
      {"the first section covers the whole operation whatever its size",
       [](TRecorder& r) {
         // The size 30 has no effect on an outermost section: a 40 % step reports 40, not 12.
         r.OpenProgressSection(30, "Chargement");
         r.StepProgress(40, 0, 0, false);
         r.CloseProgressSection(false);
       },
       {{progressStart, 0, "Chargement"}, {progressRun, 40, "Chargement"}, {progressEnd, 100, ""}}},
      {"a section closed at 40 % adds its missing 60 %",
       [](TRecorder& r) {
         r.OpenProgressSection(100, "tout");
         r.OpenProgressSection(50, "moitié");
         // 40 % of a section worth 50 % gives 20. Closing then adds the other 60 % of 50, which is
         // 30, so the next event shows 50 with an empty text.
         r.StepProgress(40, 0, 0, false);
         r.CloseProgressSection(false);
         r.CloseProgressSection(false);
       },
       {{progressStart, 0, "tout"},
        {progressRun, 0, "moitié"},
        {progressRun, 20, "moitié"},
        {progressRun, 50, ""},
        {progressEnd, 100, ""}}},
      {"stepping past 100 % stops at the section's end",
       [](TRecorder& r) {
         r.OpenProgressSection(100, "tout");
         r.OpenProgressSection(50, "moitié");
         r.StepProgress(80, 0, 0, false);
         // The first step gives 80 % of 50, or 40. This one would reach 80, so it is held at 50,
         // and the third step still sends an event although nothing advances.
         r.StepProgress(80, 0, 0, false);
         r.StepProgress(80, 0, 0, false);
       },
       {{progressStart, 0, "tout"}, {progressRun, 0, "moitié"}, {progressRun, 40, "moitié"},
        {progressRun, 50, "moitié"}, {progressRun, 50, "moitié"}}},
      {"size 0 takes all that remains of the parent",
       [](TRecorder& r) {
         r.OpenProgressSection(100, "tout");
         r.StepProgress(25, 0, 0, false);
         // 75 % of the parent is left at this point. Half of that is 37.5, so the next step
         // reports 25 + 37.5 = 62.5, truncated to 62, and closing brings the total to 100.
         r.OpenProgressSection(0, "reste");
         r.StepProgress(50, 0, 0, false);
         r.CloseProgressSection(false);
         r.CloseProgressSection(false);
       },
       {{progressStart, 0, "tout"}, {progressRun, 25, "tout"}, {progressRun, 25, "reste"},
        {progressRun, 62, "reste"}, {progressRun, 100, ""}, {progressEnd, 100, ""}}},
      {"the percentage is truncated",
       [](TRecorder& r) {
         r.OpenProgressSection(100, "t");
         r.StepProgress(99.9f, 0, 0, false);
       },
       {{progressStart, 0, "t"}, {progressRun, 99, "t"}}},
      {"and taken modulo 256",
       [](TRecorder& r) {
         r.OpenProgressSection(100, "t");
         // A size above 100 is not cut down to what the parent has left. The full step reaches
         // 300, and the uint8_t percent of the callback holds 300 - 256 = 44.
         r.OpenProgressSection(300, "x");
         r.StepProgress(100, 0, 0, false);
       },
       {{progressStart, 0, "t"}, {progressRun, 0, "x"}, {progressRun, 300 - 256, "x"}}},
  };
  for (const Case& c : cases) {
    TRecorder r;
    r.ResetProgress(64, 32);
    c.run(r);
    EXPECT_EQ(r.Events, c.events) << c.what;
  }
}

TEST(Progress, CompletedFloatsAndArea) {
  TRecorder r;
  r.ResetProgress(640, 480);
  // The rectangle is built from the width and height given to the reset, with its origin at 0, 0.
  EXPECT_EQ(r.ProgressArea(), (TRect{0, 0, 640, 480}));
  r.OpenProgressSection(10, "a");
  r.OpenProgressSection(50, "b");
  r.StepProgress(40, 3, -2, true);
  // Exact float equality is intended here, so the expected value is written as the same product of
  // section share and step, not as 0.2f.
  EXPECT_EQ(r.Completed(), 0.5f * 0.4f);
  // The step's offsets move the whole area without resizing it: 640 + 3 = 643 and 480 - 2 = 478.
  EXPECT_EQ(r.LastArea, (TRect{3, -2, 643, 478}));
  r.CloseProgressSection(false);
  // The missing part is added as a separate term, 0.2 + 0.5 * 0.6, and the expression repeats that
  // order because float rounding depends on it.
  EXPECT_EQ(r.Completed(), 0.5f * 0.4f + 0.5f * (1.0f - 0.4f));
  // Once the inner section is gone, its full share of 0.5 has been credited to the outer section,
  // which is now the last on the stack.
  EXPECT_EQ(r.Sections().back().Done, 0.5f);
  r.CloseProgressSection(false);
  EXPECT_FALSE(r.ProgressRunning());
  EXPECT_TRUE(r.Sections().empty());
  // A new operation starts again from nothing.
  r.ResetProgress(1, 1);
  EXPECT_EQ(r.Completed(), 0.0f);
}

TEST(Progress, CallsWithoutResetDoNotFail) {
  TRecorder r;
  r.StepProgress(10, 0, 0, false);
  r.CloseProgressSection(false);
  // With no section open, both calls leave no event behind. The two events counted below therefore
  // come from the open and the step that follow.
  EXPECT_TRUE(r.Events.empty());
  r.OpenProgressSection(50, "x");
  r.StepProgress(10, 0, 0, false);
  ASSERT_EQ(r.Events.size(), 2u);
  EXPECT_EQ(r.Events[0].Stage, progressStart);
  TKQProgressAbleObject silent;  // no handler: the events go nowhere
  silent.ResetProgress(1, 1);
  silent.OpenProgressSection(0, "");
  silent.StepProgress(50, 0, 0, false);
  EXPECT_EQ(silent.PercentDone(), 50);
}

// ================================================================ update brackets

class TCountingComponent : public TKQUpdateAbleComponent {
public:
  using TKQUpdateAbleComponent::TKQUpdateAbleComponent;
  // Records the call before handing it to the base class, which passes it on to the owner. Without
  // that forwarding, a component further up the chain would hear nothing.
  void NotifyChange(TObject* sender) override {
    Senders.push_back(sender);
    TKQUpdateAbleComponent::NotifyChange(sender);
  }
  std::vector<TObject*> Senders;
};

TEST(UpdateAble, BracketsDeliverOneNotification) {
  TKQUpdateAbleObject o;
  std::vector<TObject*> senders;
  o.SetOnNotifyChange([&](TObject* s) { senders.push_back(s); });
  o.BeginUpdate();
  o.BeginUpdate();
  // Arrives at nesting depth two, so it is only remembered. The inner EndUpdate stays silent and
  // the outer one delivers a single notification.
  o.NotifyChange(nullptr);
  o.EndUpdate();
  EXPECT_TRUE(senders.empty());
  o.EndUpdate();
  // The handler receives the object itself as sender, although nullptr was passed to NotifyChange.
  EXPECT_EQ(senders, std::vector<TObject*>{&o});
  o.NotifyChange(nullptr);
  EXPECT_EQ(senders.size(), 2u);
  // An unbalanced EndUpdate notifies and does not block later notifications.
  o.EndUpdate();
  EXPECT_EQ(o.UpdateCount(), 0);
  o.NotifyChange(nullptr);
  // The count goes from 2 to 4: one notification from the extra EndUpdate and one from the call
  // after it. The bracket count is held at 0, since a negative count could leave later brackets
  // out of step.
  EXPECT_EQ(senders.size(), 4u);
}

TEST(UpdateAble, OwnersAreTold) {
  TKQUpdateAbleObject owner;
  std::vector<TObject*> ownerEvents;
  owner.SetOnNotifyChange([&](TObject* s) { ownerEvents.push_back(s); });
  TKQUpdateAbleObject child(&owner);
  EXPECT_EQ(child.GetOwner(), &owner);
  child.NotifyChange(nullptr);
  // The child passes the change to its owner, and the owner's handler then sees the owner as
  // sender, not the child.
  EXPECT_EQ(ownerEvents, std::vector<TObject*>{&owner});
  owner.BeginUpdate();
  child.NotifyChange(nullptr);  // the owner drops it, the child still notifies itself
  EXPECT_EQ(ownerEvents.size(), 1u);

  TCountingComponent top;
  TCountingComponent middle(&top);
  TKQUpdateAbleObject leaf(&middle);
  leaf.NotifyChange(nullptr);
  // Each level names itself when it tells the next one, so middle hears from leaf and top hears
  // from middle. The originating object is not carried to the top.
  EXPECT_EQ(middle.Senders, std::vector<TObject*>{&leaf});
  EXPECT_EQ(top.Senders, std::vector<TObject*>{&middle});
}

// ================================================================ data files

// A data file whose hooks record what they saw.
class TProbeFile : public TKQCustomDataFile {
public:
  bool Accept = true;
  bool FailInRead = false;
  bool FailInWrite = false;
  std::string Payload = "payload";
  std::string Read;
  // Stays at -1 until ReadData has run, so a load that never reached the hook cannot be taken for
  // one with an empty buffer.
  int64_t Capacity = -1;
  // A false result makes the load skip ReadData without raising an error.
  bool ValidateFormat() override { return Accept; }
  void ReadData() override {
    while (!DataStream()->EndOfStream()) Read.push_back(DataStream()->ReadChar());
    // Has to be sampled inside the hook, because DataStream() is null again once the load returns.
    Capacity = DataStream()->BufferCapacity();
    if (FailInRead) throw Exception("broken");
  }
  void WriteData() override {
    for (char c : Payload) DataStream()->WriteChar(c);
    if (FailInWrite) {
      DataStream()->Flush();  // the bytes reach the file being written before the failure
      throw Exception("encoder failed");
    }
  }
  TKQDataFileCapabilities Capabilities() const override { return capRead | capWrite; }
};

TEST(DataFile, CreatedEmptyWithDefaultDescription) {
  TKQCustomDataFile f;
  EXPECT_EQ(f.FileName(), "");
  EXPECT_EQ(f.FullFileName(), "");
  EXPECT_EQ(f.DataStream(), nullptr);
  EXPECT_EQ(f.LoadErrorCount(), 0);
  EXPECT_EQ(f.GetOwner(), nullptr);
  EXPECT_EQ(f.Capabilities(), capRead);
  const TKQDataFileFormatDesc& d = f.DataFormatDesc();
  EXPECT_EQ(d.FileMask(), "*.*");
  EXPECT_EQ(d.Desc(), "Tous les fichiers");
  EXPECT_EQ(d.Name(), "Tous");
  EXPECT_EQ(d.Version(), "0.0");
  EXPECT_EQ(d.FormatCode(), 0);
  TKQUpdateAbleObject owner;
  TKQCustomDataFile owned(&owner);
  EXPECT_EQ(owned.GetOwner(), &owner);
}

TEST(DataFile, LoadFromFileReadsThroughOneSmallWindow) {
  TTestTempDir dir;
  // A backslash is an ordinary character of a Linux file name.
  const std::string name = dir.File("relief\\h.bmp");
  TTestTempDir::WriteFile(name, "0123456789");
  TProbeFile f;
  f.LoadFromFile(name);
  EXPECT_EQ(f.Read, "0123456789");
  // The buffer is no larger than the ten bytes of the file, even though the file is read one
  // character at a time.
  EXPECT_EQ(f.Capacity, 10);
  EXPECT_EQ(f.FileName(), "relief\\h.bmp");
  EXPECT_EQ(f.FullFileName(), name);
  EXPECT_EQ(f.DataStream(), nullptr);

  EXPECT_EQ(NormalizePathDelimiters("C:/data\\h.bmp"), "C:/data\\h.bmp");
  EXPECT_EQ(ExtractFileName("C:/data/h.bmp"), "h.bmp");
  EXPECT_EQ(ExtractFileName("h.bmp"), "h.bmp");
  EXPECT_EQ(ExtractFileName("dir/"), "");
}

TEST(DataFile, MissingFileRaisesAfterTheNamesAreSet) {
  TTestTempDir dir;
  const std::string name = dir.File("data/absent.bmp");
  TProbeFile f;
  try {
    f.LoadFromFile(name);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), "File not found: \"" + name + "\"");
  }
  // The names are stored before the file is opened, so after a failed load they describe the file
  // that was asked for, not one that was read.
  EXPECT_EQ(f.FileName(), "absent.bmp");
  EXPECT_EQ(f.FullFileName(), name);
}

TEST(DataFile, HookOutcomes) {
  TMemoryStream src(std::string_view("abc"));
  TProbeFile skipped;
  skipped.Accept = false;
  skipped.LoadFromStream(src);
  EXPECT_EQ(skipped.Read, "");
  EXPECT_EQ(skipped.DataStream(), nullptr);

  TProbeFile failing;
  failing.FailInRead = true;
  // Rewinds the source so that the next load starts at its first byte, wherever the rejected load
  // left the position.
  src.Seek(0, soBeginning);
  EXPECT_THROW(failing.LoadFromStream(src), Exception);
  EXPECT_EQ(failing.Read, "abc");  // what the hook did stays
  // The stream pointer is cleared on the exception path as well, so no object keeps a pointer to a
  // stream that has ended.
  EXPECT_EQ(failing.DataStream(), nullptr);

  TMemoryStream out;
  TProbeFile writer;
  writer.SaveToStream(out);
  EXPECT_EQ(out.AsString(), "payload");
  EXPECT_EQ(writer.DataStream(), nullptr);
}

TEST(DataFile, SaveToFileReplacesOnlyOnSuccess) {
  TTestTempDir dir;
  const std::string name = dir.File("out.bmp");
  TTestTempDir::WriteFile(name, "old picture");
  TProbeFile f;
  f.LoadFromFile(name);
  // A large payload together with the flush in WriteData makes sure real output exists on disk
  // before the failure, so the test covers more than an unused buffer.
  f.Payload = std::string(100000, 'x');
  f.FailInWrite = true;
  EXPECT_THROW(f.SaveToFile(name), Exception);
  EXPECT_EQ(TTestTempDir::ReadFile(name), "old picture");
  // Exactly one directory entry means that the failed save also removed its partly written file,
  // besides leaving the old one alone.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);

  f.FailInWrite = false;
  f.Payload = "new picture";
  const std::string other = dir.File("copy.bmp");
  f.SaveToFile(other);
  EXPECT_EQ(TTestTempDir::ReadFile(other), "new picture");
  EXPECT_EQ(f.FileName(), "copy.bmp");
  EXPECT_EQ(f.FullFileName(), name);  // saving keeps the name of the file loaded
}

TEST(DataFile, AssignLoadErrorsAndSiblings) {
  TProbeFile a;
  TMemoryStream src(std::string_view("x"));
  a.LoadFromStream(src);
  a.DataFormatDesc().SetName("BMP");
  a.DataFormatDesc().SetFormatCode(2);
  TKQCustomDataFile b;
  b.Assign(a);
  EXPECT_EQ(b.DataFormatDesc().Name(), "BMP");
  EXPECT_EQ(b.DataFormatDesc().FormatCode(), 2);
  TStringList notADataFile;
  b.Assign(notADataFile);  // ignored
  EXPECT_EQ(b.DataFormatDesc().Name(), "BMP");

  std::vector<std::string> reported;
  int count = 0;
  // The handler gets the number of errors and their texts in the order they were added.
  b.SetOnLoadError([&](TObject* sender, int32_t n, const std::vector<std::string>& errors) {
    EXPECT_EQ(sender, &b);
    count = n;
    reported = errors;
  });
  b.ReportLoadErrors();
  EXPECT_EQ(count, 0);
  b.AddLoadError("Données corrompues");
  b.AddLoadError("Fin prématurée");
  b.ReportLoadErrors();
  EXPECT_EQ(count, 2);
  EXPECT_EQ(reported, (std::vector<std::string>{"Données corrompues", "Fin prématurée"}));

  TKQUpdateAbleObject owner;
  const auto sibling = b.CreateSibling(&owner);
  // typeid on the dereferenced pointer gives the dynamic type, so this checks the class really
  // created and not the declared return type.
  EXPECT_EQ(typeid(*sibling), typeid(TKQCustomDataFile));
  EXPECT_EQ(sibling->GetOwner(), &owner);
  EXPECT_EQ(sibling->DataFormatDesc().Name(), "Tous");
  // A class that does not override CreateSibling raises, instead of quietly producing an object of
  // its base class.
  EXPECT_THROW(a.CreateSibling(nullptr), Exception);  // TProbeFile did not provide one
  TKQStringList list;
  EXPECT_EQ(typeid(*list.CreateSibling(nullptr)), typeid(TKQStringList));
}

// ================================================================ object list

class TTracked : public TObject {
public:
  // Counts live instances through a counter owned by the test. The counter must outlive the
  // objects, which is why alive is declared outside the block that holds the list.
  explicit TTracked(int& alive) : FAlive(alive) { ++FAlive; }
  ~TTracked() override { --FAlive; }

private:
  int& FAlive;
};

TEST(ObjectList, IndexErrorsAndOwnership) {
  int alive = 0;
  {
    TKQPersistentObjectList list;
    EXPECT_EQ(list.GrowBy(), 16);
    for (int i = 0; i < 17; ++i) EXPECT_EQ(list.Add(std::make_unique<TTracked>(alive)), i);
    // The seventeenth item does not fit in the first 16 slots, so the capacity grows by one more
    // step of 16.
    EXPECT_EQ(list.Capacity(), 32);
    EXPECT_EQ(alive, 17);
    // Covers just below the range, one past the end and the lowest integer. GetItem raises for
    // each of them, while DeleteAndFree ignores them and leaves the count at 17.
    for (int32_t bad : {-1, 17, std::numeric_limits<int32_t>::min()}) {
      try {
        list.GetItem(bad);
        ADD_FAILURE() << bad;
      } catch (const EListError& e) {
        EXPECT_EQ(std::string(e.what()), "Liste Erreur Index : " + std::to_string(bad));
      }
      list.DeleteAndFree(bad);
    }
    EXPECT_EQ(list.Count(), 17);
    TObject* third = list.GetItem(2);
    // Removal closes the gap: the object that was at index 2 is found at index 1 afterwards.
    list.DeleteAndFree(1);
    EXPECT_EQ(alive, 16);
    EXPECT_EQ(list.GetItem(1), third);
    EXPECT_EQ(list.IndexOf(third), 1);
    // Delete hands ownership to the caller, unlike DeleteAndFree. The object stays alive until
    // taken is reset, and only then does the count drop from 16 to 15.
    std::unique_ptr<TObject> taken = list.Delete(1);
    EXPECT_EQ(taken.get(), third);
    EXPECT_EQ(list.IndexOf(third), -1);
    taken.reset();
    EXPECT_EQ(alive, 15);
    // Growing fills the new slots 15 to 19 with null.
    list.SetCount(20);
    EXPECT_EQ(list.GetItem(19), nullptr);
    // Shrinking frees what it cuts off. Of slots 10 to 19 only the first five held objects, so 15
    // live objects become 10.
    list.SetCount(10);
    EXPECT_EQ(alive, 10);
    // Clean frees the objects but keeps the ten slots, whereas Clear below drops the slots and the
    // storage too.
    list.Clean();
    EXPECT_EQ(alive, 0);
    EXPECT_EQ(list.Count(), 10);
    list.Clear();
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(list.Capacity(), 0);
    list.Add(std::make_unique<TTracked>(alive));
  }
  EXPECT_EQ(alive, 0);  // the list frees what it holds
}

// ================================================================ hashed list

TEST(HashedList, HashOfTable) {
  struct Case {
    std::string name;
    bool ignoreCase;
    int32_t hash;
  };
  const Case cases[] = {
      {"a", false, 12655590},
      {"aB", true, 65432656},
      {"AB", true, 65432656},
      {"Ab", true, 122363625},  // the last character seeds the hash unfolded
      {"\xC3\xA9", false, 25441650},  // one character: only its first byte takes part
      {"", false, 0},
  };
  // These are fixed values, so any change in the hash arithmetic shows up here even if lookups
  // still agree with themselves.
  for (const Case& c : cases) EXPECT_EQ(TKQStringList::HashOf(c.name, c.ignoreCase), c.hash) << c.name;
}

TEST(HashedList, NamesNeverShareAnEntry) {
  TKQStringList list;
  EXPECT_EQ(list.DataFormatDesc().Name(), "Text");
  EXPECT_EQ(list.DataFormatDesc().Desc(), "Texte");
  EXPECT_EQ(list.DataFormatDesc().FileMask(), "*.*;*.txt");
  EXPECT_EQ(list.Items().GrowBy(), 4096);
  EXPECT_FALSE(list.CaseSensitive());
  list.SetCaseSensitive(true);
  // Two different names with one hash slot.
  ASSERT_EQ(TKQStringList::HashOf("pgnwba", false), TKQStringList::HashOf("aazzea", false));
  // The return value is the index of the new entry. The colliding name that follows must get its
  // own entry, so lookup has to compare names and not just hashes.
  EXPECT_EQ(list.AddValue("pgnwba", 10), 0);
  EXPECT_EQ(list.AddValue("aazzea", 20), 1);
  EXPECT_EQ(list.AddValue("Ab", 30), 2);
  EXPECT_EQ(list.IndexOfName("pgnwba"), 0);
  EXPECT_EQ(list.IndexOfName("aazzea"), 1);
  EXPECT_EQ(list.IndexOfName("never"), -1);
  EXPECT_EQ(list.IndexOfName("AB"), -1);
  EXPECT_EQ(list.GetItem(1)->Value(), 20);
  EXPECT_EQ(list.GetItem(1)->Name(), "aazzea");
  EXPECT_THROW(list.GetItem(3), EListError);
  // A name added again finds its latest entry.
  EXPECT_EQ(list.AddValue("Ab", 40), 3);
  // The earlier entry at index 2 stays in the list; only the lookup now prefers index 3.
  EXPECT_EQ(list.IndexOfName("Ab"), 3);

  // Switching the mode must also work for entries already added. "AB" now has to find "Ab"
  // although HashOf gives the two different values even when ignoring case, so equal hashes cannot
  // be the only way to a match.
  list.SetCaseSensitive(false);
  EXPECT_EQ(list.IndexOfName("AB"), 3);
  EXPECT_EQ(list.IndexOfName("ab"), 3);
  EXPECT_EQ(list.IndexOfName("PGNWBA"), 0);
  list.Clear();
  EXPECT_EQ(list.IndexOfName("Ab"), -1);
  EXPECT_EQ(list.Count(), 0);
}

TEST(HashedList, ReadAsATextFile) {
  TTestTempDir dir;
  const std::string name = dir.File("keys.txt");
  TTestTempDir::WriteFile(name, "line 1\nline 2\n");
  TKQStringList list;
  list.LoadFromFile(name);
  EXPECT_EQ(list.Text(), "line 1\nline 2\n");
}

// ================================================================ persistence

TEST(Extended, KnownEncodings) {
  // Ten little-endian bytes: a 64-bit mantissa with its leading 1 stored, then sign and exponent
  // with a bias of 16383. So 1.0 ends in 0x3FFF and -2.0 in 0xC000. The smallest denormal, 2 to
  // the power -1074, becomes a normal number with exponent 16383 - 1074 = 0x3BCD.
  struct Case {
    double value;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {1.0, {0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F}},
      {-2.0, {0, 0, 0, 0, 0, 0, 0, 0x80, 0x00, 0xC0}},
      {0.0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {-0.0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80}},
      {0.1, {0x00, 0xD0, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xFB, 0x3F}},
      {std::numeric_limits<double>::infinity(), {0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x7F}},
      {std::numeric_limits<double>::denorm_min(), {0, 0, 0, 0, 0, 0, 0, 0x80, 0xCD, 0x3B}},
  };
  for (const Case& c : cases) {
    uint8_t b[10];
    DoubleToExtended(c.value, b);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 10), c.bytes) << c.value;
    // Compares bit patterns because == treats 0.0 and -0.0 as equal and would miss a lost sign.
    EXPECT_EQ(std::bit_cast<uint64_t>(ExtendedToDouble(b)), std::bit_cast<uint64_t>(c.value)) << c.value;
  }
}

TEST(Extended, RoundTripsAndMatchesTheHardwareFormat) {
  std::vector<double> values = {std::numeric_limits<double>::max(),     std::numeric_limits<double>::min(),
                                -std::numeric_limits<double>::denorm_min() * 12345, 3.141592653589793,
                                -1e-310,                                 std::nan("")};
  // Seed of a xorshift generator, which must not be zero or every later value would be zero. A
  // fixed seed repeats the same 2000 bit patterns in each run.
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 2000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    values.push_back(std::bit_cast<double>(x));
  }
  for (double v : values) {
    uint8_t b[10];
    DoubleToExtended(v, b);
    const double back = ExtendedToDouble(b);
    // NaN never equals itself, so only its being a NaN is checked, not its payload.
    if (std::isnan(v)) {
      EXPECT_TRUE(std::isnan(back));
    } else {
      EXPECT_EQ(std::bit_cast<uint64_t>(back), std::bit_cast<uint64_t>(v));
    }
    // Where long double is the 80-bit format, the hardware is an independent oracle.
    if constexpr (std::numeric_limits<long double>::digits == 64 && sizeof(long double) >= 10) {
      if (!std::isnan(v)) {
        long double ld = v;
        // A long double usually takes 12 or 16 bytes with padding, so only the first ten are
        // compared.
        uint8_t hw[sizeof(long double)] = {};
        std::memcpy(hw, &ld, sizeof ld);
        EXPECT_EQ(std::memcmp(hw, b, 10), 0) << v;
        // Tests the other direction: the hardware reads the bytes produced here. The padding left
        // in ld does not affect the value.
        std::memcpy(&ld, b, 10);
        EXPECT_EQ(double(ld), v);
      }
    }
  }
}

// A persistent object holding one value of every kind.
class TEveryKind : public TKQPersistentObject {
public:
  // The defaults need one, two and four bytes, and Long below exceeds the 255 characters that a
  // one-byte length can count.
  int32_t Small = -5, Medium = 1000, Large = -100000;
  bool No = false, Yes = true;
  std::string Short = "court", Long = std::string(300, 'L');
  std::u16string Wide = u"élévation";
  double Float = -0.1;
  TKQPersistentObjectList Children;

  std::string FileSignature() const override { return "KQT1"; }
  // Values are written with type tags but no names, so ReadFromFiler must read them in exactly
  // this order. A new field has to be added at the same place in both methods.
  void WriteToFiler(TVirtualWriter& w) const override {
    w.WriteInteger(Small);
    w.WriteInteger(Medium);
    w.WriteInteger(Large);
    w.WriteBoolean(No);
    w.WriteBoolean(Yes);
    w.WriteString(Short);
    w.WriteString(Long);
    w.WriteWideString(Wide);
    w.WriteFloat(Float);
    Children.WriteToFiler(w);
  }
  void ReadFromFiler(TVirtualReader& r) override {
    Small = r.ReadInteger();
    Medium = r.ReadInteger();
    Large = r.ReadInteger();
    No = r.ReadBoolean();
    Yes = r.ReadBoolean();
    Short = r.ReadString();
    Long = r.ReadString();
    Wide = r.ReadWideString();
    Float = r.ReadFloat();
    Children.ReadFromFiler(r);
  }
  // Makes the version error reachable from a test; the resulting message starts with the class
  // name.
  void CheckVersion(int32_t version) const {
    if (version != 1) RaiseVersionError(version);
  }
};

TEST(Persistence, RoundTripOfEveryTagKind) {
  // Needed because one of the children below is a TEveryKind, which the reader must create from
  // its stored class name.
  RegisterClass<TEveryKind>();
  TEveryKind a;
  // These values sit at the edges of the signed 8-bit, 16-bit and 32-bit ranges, where a wrong
  // choice of width would lose data.
  a.Small = 127;
  a.Medium = -32768;
  a.Large = std::numeric_limits<int32_t>::min();
  a.Float = 6.02214076e23;
  a.Children.Add(std::make_unique<TKQCustomHashListItem>(nullptr, "clé", 7));
  a.Children.Add(std::make_unique<TEveryKind>());
  a.Children.Add(nullptr);
  // Repeats the class of the first item after a different class and a null entry, so the stream
  // must still identify it correctly at that point.
  a.Children.Add(std::make_unique<TKQCustomHashListItem>(nullptr, "autre", -1));

  TMemoryStream m;
  a.SaveToStream(m);
  EXPECT_EQ(m.AsString().substr(0, 4), "KQT1");
  m.Seek(0, soBeginning);
  TEveryKind b;
  // Differs from what the stream holds, so the later check proves that loading replaces existing
  // values.
  b.Short = "changed";
  b.LoadFromStream(m);
  // The load must stop exactly at the end of its own data; reading too far or too little would
  // break objects stored one after another.
  EXPECT_EQ(m.Position(), m.Size());
  EXPECT_EQ(b.Small, 127);
  EXPECT_EQ(b.Medium, -32768);
  EXPECT_EQ(b.Large, std::numeric_limits<int32_t>::min());
  EXPECT_FALSE(b.No);
  EXPECT_TRUE(b.Yes);
  EXPECT_EQ(b.Short, "court");
  EXPECT_EQ(b.Long, std::string(300, 'L'));
  EXPECT_EQ(b.Wide, u"élévation");
  EXPECT_EQ(b.Float, 6.02214076e23);
  ASSERT_EQ(b.Children.Count(), 4);
  EXPECT_EQ(b.Children.GetItemAs<TKQCustomHashListItem>(0)->Name(), "clé");
  EXPECT_EQ(b.Children.GetItemAs<TKQCustomHashListItem>(3)->Value(), -1);
  EXPECT_EQ(b.Children.GetItemAs<TEveryKind>(1)->Float, -0.1);
  EXPECT_EQ(b.Children.GetItem(2), nullptr);

  // Assign between objects of the same class copies through the same stream form.
  TEveryKind c;
  c.Assign(a);
  // Comparing the serialized forms covers all the written fields and the children at once.
  EXPECT_EQ(c.SaveToString(), a.SaveToString());
  const auto d = CreateCloned<TEveryKind>(a);
  EXPECT_EQ(d->Large, a.Large);
  TStringList other;
  // Assigning from an unrelated class raises here, whereas the data file class in the earlier test
  // ignores such a source.
  EXPECT_THROW(c.Assign(other), Exception);
}

TEST(Persistence, BytesOnTheWire) {
  TMemoryStream m;
  TBinaryWriter w(m);
  w.WriteInteger(-2);
  w.WriteInteger(300);
  w.WriteInteger(70000);
  w.WriteBoolean(true);
  w.WriteBoolean(false);
  w.WriteString("ab");
  w.WriteWideString(u"é");
  w.WriteFloat(1.0);
  w.WriteListBegin();
  w.WriteListEnd();
  // Explicit lengths keep the zero bytes, which would otherwise end the literal. Integers take the
  // smallest width that fits: 300 is 0x012C and is stored as 2C 01, while 70000 is 0x00011170 and
  // needs four bytes. The literal before "ab" is split because a hex escape would swallow those
  // letters as digits.
  const std::string expected = std::string("\x02\xFE", 2) + std::string("\x03\x2C\x01", 3) +
                               std::string("\x04\x70\x11\x01\x00", 5) + "\x09\x08" + std::string("\x06\x02" "ab", 4) +
                               std::string("\x12\x01\x00\x00\x00\xE9\x00", 7) +
                               std::string("\x05\x00\x00\x00\x00\x00\x00\x00\x80\xFF\x3F", 11) +
                               std::string("\x01\x00", 2);
  EXPECT_EQ(m.AsString(), expected);

  // A long string takes a 32-bit length; UTF-8 text (tag 20) reads as a string too.
  TMemoryStream l;
  TBinaryWriter(l).WriteString(std::string(256, 'z'));
  // 256 is one more than a byte can hold, so the length is written as 00 01 00 00 after a
  // different tag.
  EXPECT_EQ(l.AsString().substr(0, 5), std::string("\x0C\x00\x01\x00\x00", 5));
  // The length 3 counts bytes, not characters: two for the accented letter and one for the
  // exclamation mark.
  TMemoryStream u(std::string("\x14\x03\x00\x00\x00\xC3\xA9!", 8));
  EXPECT_EQ(TBinaryReader(u).ReadString(), "é!");
}

TEST(Persistence, MalformedDataRaisesTheFilerErrors) {
  RegisterClass<TEveryKind>();
  struct Case {
    const char* what;
    std::string bytes;
    std::function<void(TMemoryStream&)> read;
    std::string message;
  };
  auto readInteger = [](TMemoryStream& m) { TBinaryReader(m).ReadInteger(); };
  auto readString = [](TMemoryStream& m) { TBinaryReader(m).ReadString(); };
  auto readList = [](TMemoryStream& m) {
    TKQPersistentObjectList list;
    TBinaryReader r(m);
    list.ReadFromFiler(r);
  };
  const std::string readError = "TBinaryReader, Erreur de lecture";
  // Each level: the item's class by name, then the nested list's begin marker.
  std::string deep = "\x01";
  // 0x17 is 23, the length of the class name that follows. Each round opens another list and none
  // is closed, so the reader has to go one level deeper each time.
  for (int i = 0; i < 100000; ++i) deep += "\x06\x17TKQPersistentObjectList\x01";
  // Broken values give the read error, while a wrong class reference gives the archive error. The
  // deep nesting also ends in the archive error and not the read error of an unclosed list, so it
  // is refused before the data runs out.
  const Case cases[] = {
      {"unexpected tag", "\x06\x01x", readInteger, readError},
      {"data ends inside a value", std::string("\x04\x01\x02", 3), readInteger, readError},
      {"nothing at all", "", readInteger, readError},
      {"length beyond the data", std::string("\x0C\xFF\xFF\xFF\x7F" "abc", 8), readString, readError},
      {"unknown class", std::string("\x01\x06\x05TNone\x00", 9), readList, "Archive Corrompue"},
      {"class index never written", std::string("\x01\x02\x03\x00", 4), readList, "Archive Corrompue"},
      {"boolean where a class belongs", std::string("\x01\x09\x00", 3), readList, "Archive Corrompue"},
      {"list never closed", std::string("\x01", 1), readList, readError},
      {"lists nested without end", deep, readList, "Archive Corrompue"},
      {"bad signature", "KQT2", [](TMemoryStream& m) { TEveryKind().LoadFromStream(m); },
       "Structure de Fichier Invalide"},
      {"short signature", "KQ", [](TMemoryStream& m) { TEveryKind().LoadFromStream(m); },
       "Structure de Fichier Invalide"},
  };
  // Reaching ADD_FAILURE means that the damaged data was accepted without an exception.
  for (const Case& c : cases) {
    TMemoryStream m(c.bytes);
    try {
      c.read(m);
      ADD_FAILURE() << c.what;
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.what;
    }
  }
  try {
    TEveryKind().CheckVersion(3);
    FAIL();
  } catch (const EFilerException& e) {
    EXPECT_STREQ(e.what(), "TEveryKindFormat de fichier invalide ! Version = 3");
  }
}

TEST(Persistence, FileRoundTripKeepsTheOldFileOnFailure) {
  TTestTempDir dir;
  const std::string name = dir.File("objet.kq");
  TEveryKind a;
  a.Short = "sur disque";
  a.SaveToFile(name);
  TEveryKind b;
  b.LoadFromFile(name);
  EXPECT_EQ(b.Short, "sur disque");
  // A missing file raises for persistent objects too, instead of leaving an empty object behind.
  EXPECT_THROW(b.LoadFromFile(dir.File("absent.kq")), Exception);

  class TBroken : public TEveryKind {
  public:
    void WriteToFiler(TVirtualWriter& w) const override {
      // Writes one value before throwing, so the save fails with output already begun.
      w.WriteInteger(1);
      throw Exception("broken");
    }
  };
  EXPECT_THROW(TBroken().SaveToFile(name), Exception);
  // Loading again proves that the failed save left the earlier file complete and readable.
  b.LoadFromFile(name);
  EXPECT_EQ(b.Short, "sur disque");
}

} // namespace
