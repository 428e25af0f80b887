// SPDX-License-Identifier: BSD-2-Clause-Patent
// The benchmark's picture: virtual time per call against the phase of the clock's second at
// which the call began, one series per service, with the clock's update window shaded and
// each service's floor drawn, as an SVG file that a browser or the README shows.
#pragma once

#include <string>
#include <vector>

#include "include/smmrtc/UefiBaseTypes.h"

namespace sim {

// The calls of one service: for each call, the phase (microseconds into the clock's second)
// at which it began, its virtual time and its floor, both in microseconds.
struct LatencySeries {
  std::string Service;
  std::vector<UINT64> Phase;
  std::vector<UINT64> Time;
  std::vector<UINT64> Floor;
};

// One plot: the series whose calls began at phases PhaseFrom to PhaseTo.
struct LatencyPanel {
  std::string Title;
  UINT64 PhaseFrom;
  UINT64 PhaseTo;
  std::vector<LatencySeries> Series;
};

// The whole picture. UipFrom to UpdateFrom is the part of the second in which register A
// shows UIP before the update, UpdateFrom to UpdateTo the update itself.
struct LatencyPicture {
  std::string Title;
  UINT64 UipFrom;
  UINT64 UpdateFrom;
  UINT64 UpdateTo;
  std::vector<LatencyPanel> Panels;
};

// The picture as an SVG document. Every point is a <circle> inside a <g> whose
// data-service names the series, and carries data-time (µs) and data-count (the calls drawn
// by that point: calls of equal time that fall within a pixel and a half share one point).
// Each panel is a <g> whose data-title is its title.
std::string LatencySvg(const LatencyPicture &Picture);

}  // namespace sim
