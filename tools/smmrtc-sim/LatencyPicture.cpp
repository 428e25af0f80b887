// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "tools/smmrtc-sim/LatencyPicture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <utility>

namespace sim {

namespace {

// Builds an SVG document as one growing string: the frame and title, then a plot for each panel,
// then the legend. The panels share one vertical axis, scaled to the highest time or floor of the
// whole picture, so heights compare between plots, while each has its own phase axis. SVG paints
// later elements over earlier ones, so a panel draws the update window first, then the axes, then
// floor lines and points. The picture needs at least one panel, because the legend takes its
// series from the first.
constexpr double WIDTH = 1000;
constexpr double HEIGHT = 600;
constexpr double PLOT_TOP = 84;
constexpr double PLOT_BOTTOM = 470;
constexpr double PLOT_LEFT = 80;
constexpr double PLOT_WIDTH = 390;
// The step leaves 90 pixels between plots for the next one's tick labels and axis title. Two
// panels end at 80 + 480 + 390 = 950, inside WIDTH; a third would start at 1040, outside it.
constexpr double PANEL_STEP = 480;  // from one panel's left edge to the next one's
constexpr double POINT_RADIUS = 1.6;
constexpr double COLUMN_WIDTH = 1.5;  // calls of equal time this close share one point
constexpr int WANTED_TICKS = 6;

// Colours that stay apart for readers with the common colour-vision deficiencies.
constexpr const char *SERIES_COLOURS[] = {"#0072B2", "#D55E00", "#009E73",
                                          "#CC79A7", "#E69F00", "#56B4E9"};
constexpr std::size_t COLOUR_COUNT = sizeof SERIES_COLOURS / sizeof SERIES_COLOURS[0];

// Values From to To drawn from PixelFrom to PixelTo, with a tick every Step.
struct Axis {
  double From;
  double To;
  double PixelFrom;
  double PixelTo;
  UINT64 Step;

  // PixelTo may be smaller than PixelFrom, which makes the vertical axis grow upwards: with 0 to
  // 50 drawn from 470 to 84, the value 25 lands at 470 - 193 = 277. From and To must differ, since
  // their difference is the divisor.
  double Pixel(double Value) const {
    return PixelFrom + (Value - From) * (PixelTo - PixelFrom) / (To - From);
  }
};

// A pattern may use up to four doubles, and unused ones are ignored. Output beyond 159 characters
// is cut off, so callers append text of unknown length outside the pattern.
std::string Format(const char *Pattern, double A, double B = 0, double C = 0, double D = 0) {
  char Buffer[160];
  std::snprintf(Buffer, sizeof Buffer, Pattern, A, B, C, D);
  return Buffer;
}

// A whole number with thousands separators: 1,000,000.
std::string Grouped(UINT64 Value) {
  std::string Digits = std::to_string(Value);
  // Going from right to left keeps the remaining positions valid after each insertion: 1234567
  // gets a comma at 4, then at 1. The index is signed so that numbers of fewer than three digits
  // go below zero and skip the loop.
  for (int Index = static_cast<int>(Digits.size()) - 3; Index > 0; Index -= 3) {
    Digits.insert(static_cast<std::size_t>(Index), ",");
  }
  return Digits;
}

// Makes text fit both between tags and inside double quotes. Single quotes stay as they are, so
// attributes filled with it must use double quotes.
std::string Escaped(const std::string &Text) {
  std::string Result;
  for (const char Character : Text) {
    switch (Character) {
      case '&':
        Result += "&amp;";
        break;
      case '<':
        Result += "&lt;";
        break;
      case '>':
        Result += "&gt;";
        break;
      case '"':
        Result += "&quot;";
        break;
      default:
        Result += Character;
    }
  }
  return Result;
}

// A tick step of 1, 2 or 5 times a power of ten that cuts Span into about WANTED_TICKS.
UINT64 TickStep(UINT64 Span) {
  UINT64 Step = 1;
  while (true) {
    for (const UINT64 Factor : {1, 2, 5}) {
      // The division rounds down: a span of 950 gives 9 for step 100 and 4 for step 200, so 200 is
      // returned. A span of 0 gives 1, so the result can always serve as a divisor.
      if (Span / (Step * Factor) <= WANTED_TICKS) {
        return Step * Factor;
      }
    }
    Step *= 10;
  }
}

UINT64 HighestValue(const LatencyPicture &Picture) {
  UINT64 Highest = 1;
  for (const LatencyPanel &Panel : Picture.Panels) {
    for (const LatencySeries &Series : Panel.Series) {
      // Floors count as well as times, so that the floor lines also stay inside the plot.
      for (const std::vector<UINT64> *Values : {&Series.Time, &Series.Floor}) {
        for (const UINT64 Value : *Values) {
          Highest = std::max(Highest, Value);
        }
      }
    }
  }
  return Highest;
}

// Content is escaped here but Extra is written as it stands, so it must be finished attributes
// with a leading space.
void Text(std::string &Svg, double X, double Y, const std::string &Content,
          const char *Extra = "") {
  Svg += Format("<text x=\"%.1f\" y=\"%.1f\"", X, Y) + Extra + ">" + Escaped(Content) + "</text>\n";
}

void Axes(std::string &Svg, const Axis &X, const Axis &Y) {
  Svg += Format(
      "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" "
      "stroke=\"#444\"/>\n",
      X.PixelFrom, Y.PixelTo, X.PixelTo - X.PixelFrom, Y.PixelFrom - Y.PixelTo);
  const auto From = static_cast<UINT64>(X.From);
  const auto To = static_cast<UINT64>(X.To);
  const UINT64 XStep = X.Step;
  // The first tick is From rounded up to a multiple of the step: 950 with step 200 starts at 1000.
  for (UINT64 Tick = (From + XStep - 1) / XStep * XStep; Tick <= To; Tick += XStep) {
    const double Pixel = X.Pixel(static_cast<double>(Tick));
    Svg += Format("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#444\"/>\n",
                  Pixel, Y.PixelFrom, Pixel, Y.PixelFrom + 5);
    Text(Svg, Pixel, Y.PixelFrom + 18, Grouped(Tick), " text-anchor=\"middle\"");
  }
  const UINT64 YStep = Y.Step;
  // The vertical axis starts at 0 and ends on a multiple of its step, so the last grid line falls
  // on the top edge of the frame.
  for (UINT64 Tick = 0; Tick <= static_cast<UINT64>(Y.To); Tick += YStep) {
    const double Pixel = Y.Pixel(static_cast<double>(Tick));
    Svg += Format("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#ddd\"/>\n",
                  X.PixelFrom, Pixel, X.PixelTo, Pixel);
    Text(Svg, X.PixelFrom - 6, Pixel + 4, Grouped(Tick), " text-anchor=\"end\"");
  }
  Text(Svg, (X.PixelFrom + X.PixelTo) / 2, Y.PixelFrom + 40,
       "phase of the clock's second at which the call began (\u00b5s)", " text-anchor=\"middle\"");
  // The origin moves to the middle of the axis before the text turns around it; in the other order
  // the shift itself would be rotated.
  Svg += Format("<text transform=\"translate(%.1f %.1f) rotate(-90)\" text-anchor=\"middle\">",
                X.PixelFrom - 52, (Y.PixelFrom + Y.PixelTo) / 2) +
         "virtual time per call (\u00b5s)</text>\n";
}

// The part of the second in which register A shows UIP, then the update itself, each at
// least a pixel and a half wide so that it shows on a plot of the whole second.
void UpdateWindow(std::string &Svg, const LatencyPicture &Picture, const Axis &X, const Axis &Y) {
  const std::pair<UINT64, UINT64> Parts[] = {{Picture.UipFrom, Picture.UpdateFrom},
                                             {Picture.UpdateFrom, Picture.UpdateTo}};
  const char *Fills[] = {"#e4e4e4", "#b8b8b8"};
  double Right = X.Pixel(static_cast<double>(Picture.UpdateTo));
  const double WindowEnd = Right;
  // The update is drawn first and the UIP part ends where it begins, so widening a thin part
  // pushes its neighbour left instead of covering it. On a plot of 1,000,000 µs, 1,000 µs take
  // only 0.39 pixels and are widened to 1.5.
  for (int Part = 1; Part >= 0; Part--) {
    const double Left = std::min(X.Pixel(static_cast<double>(Parts[Part].first)), Right - 1.5);
    Svg += Format(
               "<rect class=\"update-window\" x=\"%.2f\" y=\"%.1f\" width=\"%.2f\" "
               "height=\"%.1f\" fill=\"",
               Left, Y.PixelTo, Right - Left, Y.PixelFrom - Y.PixelTo) +
           Fills[Part] + "\"/>\n";
    Right = Left;
  }
  // Right is now the left edge of both parts together. A window under 40 pixels has no room for a
  // label, so the text stands to its left with an arrow.
  if (WindowEnd - Right < 40) {
    Text(Svg, Right - 4, Y.PixelTo + 14, "update window \u2192", " text-anchor=\"end\"");
  } else {
    Text(Svg, (Right + WindowEnd) / 2, Y.PixelTo + 14, "UIP", " text-anchor=\"middle\"");
  }
}

// The floor as a line through each phase's lowest floor, keeping only the points where the
// line bends so that flat stretches cost two points.
void FloorLine(std::string &Svg, const LatencySeries &Series, const Axis &X, const Axis &Y,
               const char *Colour) {
  // The map sorts by phase, so the line runs from left to right whatever the order of the calls.
  // Floor needs an entry for each Phase, as the two are read by the same index.
  std::map<UINT64, UINT64> Lowest;
  for (std::size_t Call = 0; Call < Series.Phase.size(); Call++) {
    auto [Entry, New] = Lowest.try_emplace(Series.Phase[Call], Series.Floor[Call]);
    if (!New) {
      Entry->second = std::min(Entry->second, Series.Floor[Call]);
    }
  }
  const std::vector<std::pair<UINT64, UINT64>> Points(Lowest.begin(), Lowest.end());
  std::string Path;
  for (std::size_t Index = 0; Index < Points.size(); Index++) {
    // A point is dropped only if both neighbours have its value, and the end points always stay.
    // Floors 5, 5, 5, 5, 9 keep the first, fourth and fifth points.
    const bool Flat = Index > 0 && Index + 1 < Points.size() &&
                      Points[Index - 1].second == Points[Index].second &&
                      Points[Index + 1].second == Points[Index].second;
    if (!Flat) {
      Path += (Path.empty() ? "" : " ") +
              Format("%.1f,%.1f", X.Pixel(static_cast<double>(Points[Index].first)),
                     Y.Pixel(static_cast<double>(Points[Index].second)));
    }
  }
  Svg += "<polyline class=\"floor\" fill=\"none\" stroke=\"" + std::string(Colour) +
         "\" stroke-width=\"1\" stroke-dasharray=\"4 2\" points=\"" + Path + "\"/>\n";
}

// The calls as points: calls of equal time in the same column of COLUMN_WIDTH pixels share
// one point, which keeps a plot of 10,000 calls per series small.
void Points(std::string &Svg, const LatencySeries &Series, const Axis &X, const Axis &Y) {
  struct Share {
    UINT64 Count;
    double PixelSum;
  };
  std::map<std::pair<long, UINT64>, Share> Shares;
  for (std::size_t Call = 0; Call < Series.Phase.size(); Call++) {
    const double Pixel = X.Pixel(static_cast<double>(Series.Phase[Call]));
    // A new entry starts with zero count and sum. Pixels 300.0 and 300.6 both round to column 200,
    // so with equal times they become one circle at their mean, 300.3.
    Share &Point = Shares[{std::lround(Pixel / COLUMN_WIDTH), Series.Time[Call]}];
    Point.Count++;
    Point.PixelSum += Pixel;
  }
  for (const auto &[Key, Point] : Shares) {
    Svg += Format("<circle cx=\"%.1f\" cy=\"%.1f\" r=\"%.1f\" ",
                  Point.PixelSum / static_cast<double>(Point.Count),
                  Y.Pixel(static_cast<double>(Key.second)), POINT_RADIUS) +
           "data-time=\"" + std::to_string(Key.second) + "\" data-count=\"" +
           std::to_string(Point.Count) + "\"/>\n";
  }
}

void Panel(std::string &Svg, const LatencyPicture &Picture, const LatencyPanel &Panel, double Left,
           const Axis &Y) {
  // PhaseTo must be greater than PhaseFrom: equal values would make the axis divide by zero, and a
  // smaller one would wrap the unsigned subtraction.
  const Axis X{static_cast<double>(Panel.PhaseFrom), static_cast<double>(Panel.PhaseTo), Left,
               Left + PLOT_WIDTH, TickStep(Panel.PhaseTo - Panel.PhaseFrom)};
  Svg += "<g class=\"panel\" data-title=\"" + Escaped(Panel.Title) + "\">\n";
  Text(Svg, Left, PLOT_TOP - 10, Panel.Title, " font-weight=\"bold\"");
  UpdateWindow(Svg, Picture, X, Y);
  Axes(Svg, X, Y);
  for (std::size_t Index = 0; Index < Panel.Series.size(); Index++) {
    const LatencySeries &Series = Panel.Series[Index];
    // Colours repeat after the sixth series. The legend picks them by the same index, so every
    // panel must list its services in the same order.
    const char *Colour = SERIES_COLOURS[Index % COLOUR_COUNT];
    // The circles inherit the group's fill, while the floor line turns it off for itself and uses
    // the colour as its stroke.
    Svg += "<g class=\"series\" data-service=\"" + Escaped(Series.Service) + "\" fill=\"" + Colour +
           "\" fill-opacity=\"0.7\">\n";
    FloorLine(Svg, Series, X, Y, Colour);
    Points(Svg, Series, X, Y);
    Svg += "</g>\n";
  }
  Svg += "</g>\n";
}

void Legend(std::string &Svg, const LatencyPicture &Picture) {
  double X = PLOT_LEFT;
  const double Y = HEIGHT - 40;
  const std::vector<LatencySeries> &Series = Picture.Panels.front().Series;
  for (std::size_t Index = 0; Index < Series.size(); Index++) {
    Svg += Format("<circle cx=\"%.1f\" cy=\"%.1f\" r=\"4\" fill=\"", X, Y - 4) +
           SERIES_COLOURS[Index % COLOUR_COUNT] + "\"/>\n";
    Text(Svg, X + 8, Y, Series[Index].Service);
    // The text width is estimated at 8 pixels per byte, so a name of seven letters moves the next
    // entry by 24 + 56 = 80.
    X += 24 + 8.0 * static_cast<double>(Series[Index].Service.size());
  }
  const double Second = Y + 22;
  Svg += Format(
      "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#444\" "
      "stroke-dasharray=\"4 2\"/>\n",
      PLOT_LEFT - 4, Second - 4, PLOT_LEFT + 12, Second - 4);
  Text(Svg, PLOT_LEFT + 18, Second,
       "floor: the call's own port accesses, plus the rest of the UIP window for a call "
       "that meets an update");
  // This box starts at a fixed 710 in the row of the service names, so those must end before it.
  const double Box = PLOT_LEFT + PANEL_STEP + 150;
  Svg += Format(
      "<rect x=\"%.1f\" y=\"%.1f\" width=\"10\" height=\"10\" fill=\"#e4e4e4\"/>"
      "<rect x=\"%.1f\" y=\"%.1f\" width=\"4\" height=\"10\" fill=\"#b8b8b8\"/>\n",
      Box, Y - 10, Box + 10, Y - 10);
  Text(Svg, Box + 20, Y,
       "UIP raised, then the update: " + Grouped(Picture.UpdateFrom - Picture.UipFrom) + " + " +
           Grouped(Picture.UpdateTo - Picture.UpdateFrom) + " \u00b5s");
}

}  // namespace

std::string LatencySvg(const LatencyPicture &Picture) {
  const UINT64 Highest = HighestValue(Picture);
  const UINT64 Step = TickStep(Highest);
  // One step is added even when Highest is a multiple of it, which keeps the highest point below
  // the frame: 950 gives a top of 1000, and 1000 gives 1200.
  const Axis Y{0, static_cast<double>((Highest / Step + 1) * Step), PLOT_BOTTOM, PLOT_TOP, Step};
  std::string Svg = Format(
                        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" "
                        "height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" ",
                        WIDTH, HEIGHT, WIDTH, HEIGHT) +
                    "font-family=\"sans-serif\" font-size=\"12\">\n";
  Svg += "<title>" + Escaped(Picture.Title) + "</title>\n";
  Svg += Format("<rect width=\"%.0f\" height=\"%.0f\" fill=\"white\"/>\n", WIDTH, HEIGHT);
  Text(Svg, WIDTH / 2, 30, Picture.Title, " text-anchor=\"middle\" font-size=\"15\"");
  for (std::size_t Index = 0; Index < Picture.Panels.size(); Index++) {
    Panel(Svg, Picture, Picture.Panels[Index], PLOT_LEFT + PANEL_STEP * static_cast<double>(Index),
          Y);
  }
  Legend(Svg, Picture);
  return Svg + "</svg>\n";
}

}  // namespace sim
