#pragma once
// GDAL's own command-line tools as the independent writers and readers of the raster tests:
// grids typed in as ESRI ASCII text, turned into any format by gdal_translate, and our files read
// back by gdalinfo and gdal_translate.
#include <cctype>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "ExternalTools.h"
#include "TestTempDir.h"

inline bool HaveGdalTools() {
  static const bool have = ToolWorks("gdal_translate --version") && ToolWorks("gdalinfo --version") &&
                           ToolWorks("command -v gdaldem");
  return have;
}

// An ESRI ASCII grid of w × h values, rows top first; its lower-left corner at (xll, yll).
struct TAsciiGrid {
  int W = 0;
  int H = 0;
  double XLL = 0;
  double YLL = 0;
  double Cell = 1;
  bool HasNoData = false;
  double NoData = -9999;
  std::vector<double> Values;

  std::string Text() const {
    std::ostringstream s;
    s.precision(17);
    s << "ncols " << W << "\nnrows " << H << "\nxllcorner " << XLL << "\nyllcorner " << YLL << "\ncellsize " << Cell
      << "\n";
    if (HasNoData) s << "NODATA_value " << NoData << "\n";
    for (int y = 0; y < H; ++y) {
      for (int x = 0; x < W; ++x) s << (x ? " " : "") << Values[size_t(y) * W + x];
      s << "\n";
    }
    return s.str();
  }
  void Write(const std::string& file) const { TTestTempDir::WriteFile(file, Text()); }
};

// gdal_translate ARGS IN OUT, quietly; true when it succeeded.
inline bool GdalTranslate(const std::string& args, const std::string& in, const std::string& out) {
  return ToolWorks("gdal_translate -q " + args + " " + ShellQuote(in) + " " + ShellQuote(out));
}

// Band `band` of any raster GDAL reads, as the values of an ASCII grid written by gdal_translate
// (in row order); empty when it failed.
inline std::vector<double> GdalValues(const TTestTempDir& dir, const std::string& file, int band = 1) {
  const std::string out = dir.File("readback.asc");
  std::vector<double> values;
  if (!GdalTranslate("-of AAIGrid -b " + std::to_string(band), file, out)) return values;
  std::istringstream s(TTestTempDir::ReadFile(out));
  std::string word;
  // The header: keyword and value pairs until the first number.
  while (s >> word) {
    if (!word.empty() && (std::isdigit(static_cast<unsigned char>(word[0])) || word[0] == '-' || word[0] == '.')) {
      values.push_back(std::stod(word));
      break;
    }
    s >> word;
  }
  double v;
  while (s >> v) values.push_back(v);
  return values;
}

// One field of `gdalinfo -json FILE`, chosen by a Python expression on the parsed document `d`
// (e.g. "d['geoTransform']"), printed by Python's repr.
inline std::string GdalInfoField(const std::string& file, const std::string& expression) {
  // The system's Python (where it is) starts in a tenth of the time a version manager's shim takes.
  static const std::string python = ToolWorks("test -x /usr/bin/python3") ? "/usr/bin/python3" : "python3";
  std::string out = CaptureOutput("gdalinfo -json " + ShellQuote(file) + " | FIELD=" + ShellQuote(expression) + " " +
                                  python + " -c \"import json,os,sys; d=json.load(sys.stdin); "
                                  "print(repr(eval(os.environ['FIELD'])))\"");
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}
