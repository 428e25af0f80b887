// SPDX-License-Identifier: BSD-2-Clause-Patent
// smmrtc-bench: the virtual time and SmmIo calls that each service of the driver image
// spends per call on the emulated clock, beside the floor that the clock allows: the
// call's own port accesses on an idle clock times the access cost, plus, for a call that
// meets an update, the rest of the UIP window from its first sight of UIP. With --svg FILE
// it also draws every call's time against the phase at which it began. It runs the build's
// SmmRtc.efi, or the image that --image names (of the model --model names, when given), on
// the simulated firmware of that image's model, in a child confined as smmrtc-sim's is; the
// clock lives in that child, and the tables and the picture come back from it.
#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "src/cmos/CmosRtc.h"
#include "src/uefi/UefiStatus.h"
#include "tools/emulation/Mc146818Clock.h"
#include "tools/smmrtc-sim/AtomicFile.h"
#include "tools/smmrtc-sim/ContainedRun.h"
#include "tools/smmrtc-sim/DriverSession.h"
#include "tools/smmrtc-sim/ImageCheck.h"
#include "tools/smmrtc-sim/LatencyPicture.h"

namespace {

using emulation::Mc146818Clock;

// Run starts one driver session on one emulated clock and times the same five services throughout.
// It first counts each service's accesses on an idle clock, then MeasureAll places the clock at a
// random phase before each call and Measure records the cost and the floor. The figures go to
// PrintTable and, when a path was given, to DrawPicture. The clock is shared by all steps, and
// services, figures and idle counts are matched by index, so their order must stay the same. A
// failure is thrown as a runtime_error that main reports.
constexpr std::size_t CALLS_PER_SERVICE = 10000;
// Fixed, so that runs of the same build draw the same phases and their figures can be compared.
constexpr UINT64 RANDOM_SEED = 20710510;
constexpr UINT64 NEAR_UPDATE = 300;  // the second table: calls starting this close to an update

struct Figures {
  // The four vectors run in parallel: one index is one call. Measure fills the other three and
  // MeasureAll adds Phase.
  std::vector<UINT64> Phase;
  std::vector<UINT64> Time;
  std::vector<UINT64> Floor;
  std::vector<UINT64> Calls;
};

struct Service {
  const char *Name;
  std::function<EFI_STATUS()> Call;
};

// The clock's time moved on by Seconds, as an EFI_TIME for the driver.
EFI_TIME Later(const emulation::ClockTime &Time, int Seconds) {
  using namespace std::chrono;
  // Needs a date that exists, since the conversion to a day count is what lets the addition below
  // carry into the next day, month or year.
  const sys_days Day = year_month_day{year{Time.Year}, month{Time.Month}, day{Time.Day}};
  // The second may run far past 59 because it is a duration here: 23:30:00 plus 3600 s comes out
  // as 00:30:00 on the next day.
  const sys_seconds Moment =
      Day + hours{Time.Hour} + minutes{Time.Minute} + seconds{Time.Second + Seconds};
  const sys_days NewDay = floor<days>(Moment);
  const year_month_day Date{NewDay};
  const hh_mm_ss Clock{Moment - NewDay};
  EFI_TIME Result{};
  // A chrono year converts explicitly to int only, and month and day to unsigned, hence the double
  // casts.
  Result.Year = static_cast<UINT16>(static_cast<int>(Date.year()));
  Result.Month = static_cast<UINT8>(static_cast<unsigned>(Date.month()));
  Result.Day = static_cast<UINT8>(static_cast<unsigned>(Date.day()));
  Result.Hour = static_cast<UINT8>(Clock.hours().count());
  Result.Minute = static_cast<UINT8>(Clock.minutes().count());
  Result.Second = static_cast<UINT8>(Clock.seconds().count());
  return Result;
}

// The rest of the UIP window from the call's first read of register A that showed UIP.
UINT64 UipWait(const Mc146818Clock &Clock, std::size_t FirstAccess, UINT64 UpdateEnd) {
  for (std::size_t Index = FirstAccess; Index < Clock.Trace.size(); Index++) {
    const emulation::TimedAccess &Access = Clock.Trace[Index];
    if (Access.Dir == emulation::Direction::In && Access.Port == RTC_DATA_PORT &&
        Access.Register == RTC_REG_A && (Access.Value & UIP) != 0) {
      // With UpdateEnd at 1000000 and the first such read at 999800, the wait is 200. Later reads
      // that still show UIP are part of that same wait and are not added. A call that never saw
      // UIP gets 0 below.
      return UpdateEnd - Access.Time;
    }
  }
  return 0;
}

// One call at the clock's current phase; throws when the service fails.
void Measure(Mc146818Clock &Clock, const Service &Service, std::size_t IdleAccesses,
             Figures &Figures) {
  // Emptied so that the access count and the search for UIP cover this call alone.
  Clock.Trace.clear();
  // Both times are read before the call, because the call itself moves the clock on and could
  // carry it past this update.
  const UINT64 Start = Clock.Now();
  const UINT64 UpdateEnd = Clock.NextUpdate();
  const EFI_STATUS Status = Service.Call();
  if (EFI_ERROR(Status)) {
    throw std::runtime_error(std::string(Service.Name) + " returned " +
                             emulation::StatusName(Status));
  }
  // The count is not reset here. The figures are stored only after both checks, so a call that
  // fails them adds to none of the vectors.
  if (Clock.OddCalls != 0) {
    throw std::runtime_error(std::string(Service.Name) +
                             " made a call other than an 8-bit I/O access");
  }
  Figures.Time.push_back(Clock.Now() - Start);
  Figures.Calls.push_back(Clock.Trace.size());
  Figures.Floor.push_back(IdleAccesses * Clock.AccessCost + UipWait(Clock, 0, UpdateEnd));
}

// The port accesses of one call just after an update, when the clock is far from the next.
std::size_t IdleAccesses(Mc146818Clock &Clock, const Service &Service) {
  Figures Figures;
  Clock.SetUpdatePhase(0);
  // The 0 makes the stored floor meaningless, but it is dropped with the local Figures; only the
  // access count is returned.
  Measure(Clock, Service, 0, Figures);
  return Figures.Calls.front();
}

// Nearest-rank percentile of a list that must not be empty; it takes a copy because it sorts. For
// 10000 values, 99 percent gives rank (990000 + 99) / 100 = 9900, so index 9899. 0 percent gives
// rank 0, which is mapped to the smallest value, and 100 percent gives the largest.
UINT64 Percentile(std::vector<UINT64> Values, unsigned Percent) {
  std::sort(Values.begin(), Values.end());
  const std::size_t Rank = (Values.size() * Percent + 99) / 100;
  return Values[Rank == 0 ? 0 : Rank - 1];
}

std::string Spread(const std::vector<UINT64> &Values) {
  char Buffer[64];
  // The widths add up to 5 + 1 + 6 + 1 + 5 + 1 + 5 = 24, the width of the columns in PrintTable,
  // whose headings are spaced to match.
  std::snprintf(Buffer, sizeof Buffer, "%5llu %6llu %5llu %5llu", Percentile(Values, 0),
                Percentile(Values, 50), Percentile(Values, 99), Percentile(Values, 100));
  return Buffer;
}

// Text as printf would print it, appended to Out.
__attribute__((format(printf, 2, 3))) void Append(std::string &Out, const char *Format, ...) {
  char Buffer[512];
  va_list Arguments;
  va_start(Arguments, Format);
  std::vsnprintf(Buffer, sizeof Buffer, Format, Arguments);
  va_end(Arguments);
  Out += Buffer;
}

void PrintTable(std::string &Out, const char *Title, const std::vector<Service> &Services,
                const std::vector<Figures> &Results, const std::vector<std::size_t> &Idle) {
  Append(Out, "\n%s:\n", Title);
  Append(Out, "%-14s %-24s %-24s %-24s %s\n", "", "virtual us per call", "floor us",
         "SmmIo calls per call", "idle");
  Append(Out, "%-14s %-24s %-24s %-24s %s\n", "service", "  min median   p99   max",
         "  min median   p99   max", "  min median   p99   max", "calls");
  for (std::size_t Index = 0; Index < Services.size(); Index++) {
    Append(Out, "%-14s %-24s %-24s %-24s %5zu\n", Services[Index].Name,
           Spread(Results[Index].Time).c_str(), Spread(Results[Index].Floor).c_str(),
           Spread(Results[Index].Calls).c_str(), Idle[Index]);
  }
}

// The two tables' calls, one panel each, as an SVG picture.
std::string DrawPicture(const std::vector<Service> &Services,
                        const std::vector<std::pair<const char *, std::vector<Figures>>> &Tables,
                        const std::vector<std::pair<UINT64, UINT64>> &Phases) {
  const UINT64 Second = Mc146818Clock::MICROSECONDS_PER_SECOND;
  sim::LatencyPicture Picture{
      "SmmRtc on the emulated clock (1 \u00b5s per port access): time "
      "per call against the phase at which it began",
      Second - Mc146818Clock::UIP_WINDOW,
      Second - Mc146818Clock::UPDATE_DURATION,
      Second,
      {}};
  for (std::size_t Table = 0; Table < Tables.size(); Table++) {
    sim::LatencyPanel Panel{
        Tables[Table].first, Phases[Table].first, Phases[Table].first + Phases[Table].second, {}};
    for (std::size_t Index = 0; Index < Services.size(); Index++) {
      const Figures &Calls = Tables[Table].second[Index];
      Panel.Series.push_back({Services[Index].Name, Calls.Phase, Calls.Time, Calls.Floor});
    }
    Picture.Panels.push_back(std::move(Panel));
  }
  return sim::LatencySvg(Picture);
}

struct BenchOptions {
  std::string ImagePath = SMMRTC_IMAGE_PATH;
  std::optional<emulation::FirmwareModel> Model;
  const char *PicturePath = nullptr;
};

// What a measurement hands back: the tables' text, and the picture (empty when none was
// asked for).
struct Measured {
  std::string Text;
  std::string Picture;
};

// In the confined child: loads and starts the image, makes every call, and returns what it
// measured. Throws std::runtime_error when the image does not start or a service fails.
Measured MeasureImage(const BenchOptions &Options, const sim::DriverImage &Image) {
  Mc146818Clock Clock;
  Clock.SetTime({2071, 5, 10, 14, 30, 45});
  sim::DriverSession Session(Options.ImagePath, Image.File, Image.Model, Clock);
  if (const std::optional<std::string> Reason = sim::ConfineImageRun()) {
    throw std::runtime_error(*Reason);
  }
  Session.Start();
  const SMM_RTC_PROTOCOL &Record = Session.Record();

  EFI_TIME Time{};
  EFI_TIME Setting = Later({2071, 5, 10, 14, 30, 45}, 0);
  BOOLEAN Enabled = FALSE;
  BOOLEAN Pending = FALSE;
  const std::vector<Service> Services = {
      {"GetTime", [&] { return Record.GetTime(&Time, nullptr); }},
      {"SetTime", [&] { return Record.SetTime(&Setting); }},
      {"GetWakeupTime", [&] { return Record.GetWakeupTime(&Enabled, &Pending, &Time); }},
      {"arm",
       [&] {
         EFI_TIME WakeUp = Later(Clock.Time(), 3600);
         return Record.SetWakeupTime(TRUE, &WakeUp);
       }},
      {"disarm", [&] { return Record.SetWakeupTime(FALSE, nullptr); }},
  };

  std::vector<std::size_t> Idle;
  for (const Service &Service : Services) {
    Idle.push_back(IdleAccesses(Clock, Service));
  }
  std::mt19937_64 Random(RANDOM_SEED);
  const auto MeasureAll = [&](UINT64 PhaseFrom, UINT64 PhaseSpan) {
    std::uniform_int_distribution<UINT64> Phase(PhaseFrom, PhaseFrom + PhaseSpan - 1);
    std::vector<Figures> Results(Services.size());
    for (std::size_t Index = 0; Index < Services.size(); Index++) {
      for (std::size_t Call = 0; Call < CALLS_PER_SERVICE; Call++) {
        const UINT64 Start = Phase(Random);
        Clock.SetUpdatePhase(Start);
        Measure(Clock, Services[Index], Idle[Index], Results[Index]);
        Results[Index].Phase.push_back(Start);
      }
    }
    return Results;
  };

  Measured Out;
  Append(Out.Text,
         "smmrtc-bench: %zu calls of each service through SMM_RTC_PROTOCOL, each at a\n"
         "random phase of the clock's second (seed %llu). Virtual time: %llu us per port\n"
         "access; UIP %llu us before a %llu us update; port 0x61 toggle every %llu us.\n",
         CALLS_PER_SERVICE, RANDOM_SEED, Clock.AccessCost, Mc146818Clock::UIP_LEAD,
         Mc146818Clock::UPDATE_DURATION, Mc146818Clock::TOGGLE_HALF_PERIOD);
  Append(Out.Text,
         "Floor: the call's own port accesses on an idle clock x access cost, plus for a\n"
         "call that meets an update the rest of the UIP window from its first sight of UIP.\n");
  Append(Out.Text, "Image: %s, a %s driver.\n", Options.ImagePath.c_str(),
         std::string(sim::ModelName(Image.Model)).c_str());
  const UINT64 Second = Mc146818Clock::MICROSECONDS_PER_SECOND;
  const std::vector<std::pair<UINT64, UINT64>> Phases = {{0, Second},
                                                         {Second - NEAR_UPDATE, NEAR_UPDATE}};
  const std::vector<std::pair<const char *, std::vector<Figures>>> Tables = {
      {"Calls at any phase of the second", MeasureAll(Phases[0].first, Phases[0].second)},
      {"Calls starting within 300 us before an update",
       MeasureAll(Phases[1].first, Phases[1].second)},
  };
  for (const auto &[Title, Results] : Tables) {
    PrintTable(Out.Text, Title, Services, Results, Idle);
  }
  if (Options.PicturePath != nullptr) {
    Out.Picture = DrawPicture(Services, Tables, Phases);
  }
  return Out;
}

// In the child: measures, hands the text and the picture back, then waits for the parent's
// end. Returns the child's exit status.
int ServeMeasurement(const BenchOptions &Options, const sim::DriverImage &Image) {
  return sim::ServeInChild("the benchmark's run", [&] {
    const Measured Out = MeasureImage(Options, Image);
    const std::string Answer = Out.Text + '\0' + Out.Picture;
    if (!sim::SendToParent(sim::tag::RETURNED, Answer.data(), Answer.size())) {
      return 1;
    }
    const std::optional<sim::Message> End = sim::ReceiveFromParent();
    return End && End->Tag == sim::tag::END && sim::SendToParent(sim::tag::ENDED, nullptr, 0) ? 0
                                                                                              : 1;
  });
}

// Runs the measurement in a confined child, as smmrtc-sim runs the image, then prints its
// tables and writes its picture. The child's clock is its own: no port access comes here.
int Run(const BenchOptions &Options, const sim::DriverImage &Image) {
  sim::ContainedRun Child([&] { return ServeMeasurement(Options, Image); },
                          [](emulation::Direction, UINT16, UINT8 &) { return EFI_UNSUPPORTED; });
  const sim::Message Answer =
      Child.Exchange("during its measurement", {0, {}}, {sim::tag::RETURNED});
  Child.Exchange("after its last call", {sim::tag::END, {}}, {sim::tag::ENDED});
  Child.Finish();
  const std::string Bytes(Answer.Payload.begin(), Answer.Payload.end());
  const std::size_t Split = std::min(Bytes.find('\0'), Bytes.size());
  std::fputs(sim::PrintableText(Bytes.substr(0, Split)).c_str(), stdout);
  if (Options.PicturePath != nullptr) {
    const std::string Svg = Bytes.substr(std::min(Split + 1, Bytes.size()));
    if (auto Error = sim::WriteFileAtomically(Options.PicturePath, Svg.data(), Svg.size())) {
      throw std::runtime_error(*Error);
    }
    std::printf("\nPicture: %s\n", Options.PicturePath);
  }
  return 0;
}

// The options, each with its value; nothing when one is unknown, lacks its value or names
// no model.
std::optional<BenchOptions> ParseOptions(int Argc, char **Argv) {
  BenchOptions Options;
  for (int Index = 1; Index < Argc; Index += 2) {
    const std::string Name = Argv[Index];
    if (Index + 1 >= Argc) {
      return std::nullopt;
    }
    const char *const Value = Argv[Index + 1];
    if (Name == "--image") {
      Options.ImagePath = Value;
    } else if (Name == "--svg") {
      Options.PicturePath = Value;
    } else if (Name == "--model" && sim::ModelOfOption(Value)) {
      Options.Model = sim::ModelOfOption(Value);
    } else {
      return std::nullopt;
    }
  }
  return Options;
}

}  // namespace

int main(int Argc, char **Argv) {
  const std::optional<BenchOptions> Options = ParseOptions(Argc, Argv);
  if (!Options) {
    std::fprintf(stderr,
                 "usage: smmrtc-bench [--image PATH] [--model MODEL] [--svg FILE]\n"
                 "MODEL: %s (default: the one the image is built for)\n",
                 sim::MODEL_OPTIONS);
    return 2;
  }
  const auto Image = sim::ReadDriverImage(Options->ImagePath, Options->Model);
  if (const auto *Reason = std::get_if<std::string>(&Image)) {
    std::fprintf(stderr, "smmrtc-bench: %s\n", Reason->c_str());
    return 1;
  }
  try {
    return Run(*Options, std::get<sim::DriverImage>(Image));
  } catch (const sim::RunEnded &Ended) {
    std::fprintf(stderr, "smmrtc-bench: %s\n", sim::EndText(Ended.End).c_str());
    return 1;
  } catch (const std::runtime_error &Error) {
    std::fprintf(stderr, "smmrtc-bench: %s\n", Error.what());
    return 1;
  }
}
