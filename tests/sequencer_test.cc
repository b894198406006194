// The sequencer: lines held in the order of the search while a job in hand
// or an upgrade in the batch comes before them, each written once nothing
// before it waits; checked through the report's text as each step is taken.
#include "cli/sequencer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/report_text.h"

namespace haldrix {
namespace {

std::string* written = nullptr;
bool write_text(std::string_view text) {
  written->append(text);
  return true;
}
bool flush_text() { return true; }

// One step on the sequencer, and the report's text after it.
struct Step {
  enum Kind { say, expect_job, job_said, job_passed, job_upgrade, upgrade, upgrades_said } kind;
  std::string path;     // the line's (say, job_said, job_upgrade, upgrade)
  std::size_t number;   // the job's (expect_job) or the upgrade's place (job_upgrade, upgrade)
  std::string text;     // all the report holds after it, past the banner
  std::size_t behind;   // behind_batch() after it
};

FileResult converted() { return FileResult{FileOutcome::converted, {}}; }

TEST(Sequencer, EachLineIsWrittenOnceNothingBeforeItWaitsAndInTheSearchsOrder) {
  const std::vector<Step> steps = {
      {Step::say, "a.obj", 0, "A.OBJ - Converted\n", 0},              // nothing waits: at once
      {Step::expect_job, "", 0, "A.OBJ - Converted\n", 0},              // job 0 in hand
      {Step::say, "b.obj", 0, "A.OBJ - Converted\n", 0},               // behind job 0
      {Step::expect_job, "", 1, "A.OBJ - Converted\n", 0},              // job 1 behind it
      {Step::job_upgrade, "c.obj", 0, "A.OBJ - Converted\n", 2},       // job 0's upgrade in the batch, b behind it
      {Step::job_passed, "", 0, "A.OBJ - Converted\n", 2},              // job 1 tells nothing
      {Step::upgrade, "d.obj", 1, "A.OBJ - Converted\n", 3},            // an upgrade made here
      {Step::say, "e.obj", 0, "A.OBJ - Converted\n", 4},
      {Step::upgrades_said, "", 0, "A.OBJ - Converted\nC.OBJ - Converted\nB.OBJ - Converted\nD.OBJ - Converted\nE.OBJ - Converted\n", 0},
      {Step::expect_job, "", 2, "A.OBJ - Converted\nC.OBJ - Converted\nB.OBJ - Converted\nD.OBJ - Converted\nE.OBJ - Converted\n", 0},
      {Step::job_said, "f.obj", 0, "A.OBJ - Converted\nC.OBJ - Converted\nB.OBJ - Converted\nD.OBJ - Converted\nE.OBJ - Converted\nF.OBJ - Converted\n", 0},
  };
  std::string text;
  written = &text;
  {
    TextPrinter printer(false);
    Report report(write_text, flush_text, printer);
    report.write_each_line(true);
    Sequencer sequencer(report);
    std::string banner;
    std::size_t job = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const Step& step = steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      ReportLine line{ReportLine::Kind::file, step.path, converted()};
      switch (step.kind) {
        case Step::say: sequencer.say(line); break;
        case Step::expect_job: sequencer.expect_job(step.number); break;
        case Step::job_said:
          ASSERT_TRUE(sequencer.first_job(&job));
          sequencer.job_said(line);
          break;
        case Step::job_passed:
          ASSERT_TRUE(sequencer.first_job(&job));
          sequencer.job_passed();
          break;
        case Step::job_upgrade:
          ASSERT_TRUE(sequencer.first_job(&job));
          EXPECT_EQ(job, 0u);
          sequencer.wait_for_upgrade(step.path, step.number, true);
          break;
        case Step::upgrade: sequencer.wait_for_upgrade(step.path, step.number, false); break;
        case Step::upgrades_said: sequencer.upgrades_said({converted(), converted()}); break;
      }
      if (i == 0) banner = text.substr(0, text.size() - std::string("A.OBJ - Converted\n").size());
      EXPECT_EQ(text, banner + step.text);
      EXPECT_EQ(sequencer.behind_batch(), step.behind);
    }
    EXPECT_FALSE(sequencer.holds_lines());
    EXPECT_FALSE(sequencer.first_job(&job));
  }
  written = nullptr;
}

}  // namespace
}  // namespace haldrix
