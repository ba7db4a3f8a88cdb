// relumina-cli light --tile / --tile-index and the tiles command, run as users run them: a tiled
// run gives the whole map's pixels (decoded by GDAL), the --tile-index runs mosaic into the tiled
// run, by hand, through GNU parallel and through a Slurm array on a one-node cluster.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "CliRun.h"
#include "ExternalTools.h"
#include "TestTempDir.h"
#include "platform/Format.h"

#ifdef RELUMINA_CLI

namespace {

// A relief of hills, ridges and noise, as 16-bit samples.
std::vector<uint16_t> Relief(int32_t w, int32_t h, uint32_t seed) {
  std::vector<uint16_t> v(size_t(w) * size_t(h));
  uint32_t r = seed;
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      r = r * 1664525u + 1013904223u;
      const double hill =
          0.5 + 0.35 * std::sin(x * 0.023 + seed) * std::cos(y * 0.031) + 0.1 * std::sin(x * 0.17 + y * 0.11);
      const double noise = double(r >> 8) / double(1 << 24) * 0.04;
      v[size_t(y) * size_t(w) + size_t(x)] = uint16_t(std::lround(std::clamp(hill + noise, 0.0, 1.0) * 65535));
    }
  return v;
}

void WriteRaw(const std::string& file, const std::vector<uint16_t>& v) {
  std::string b;
  for (const uint16_t s : v) {
    b += char(s & 255);
    b += char(s >> 8);
  }
  TTestTempDir::WriteFile(file, b);
}

void WritePgm(const std::string& file, const std::vector<uint16_t>& v, int32_t w, int32_t h) {
  std::string b = Format("P5\n%d %d\n255\n", w, h);
  for (const uint16_t s : v) b += char((s + 128) / 257);
  TTestTempDir::WriteFile(file, b);
}

// The pixels of a GeoTIFF (or VRT) as GDAL decodes them: its PNM file.
std::string Decoded(const TTestTempDir& dir, const std::string& tif) {
  const std::string pnm = dir.File("decoded.pnm");
  if (!ToolWorks("gdal_translate -q -of PNM " + ShellQuote(tif) + " " + ShellQuote(pnm)))
    return "gdal_translate failed";
  return TTestTempDir::ReadFile(pnm);
}

bool HaveGdal() { return ToolWorks("gdal_translate --version") && ToolWorks("gdalinfo --version"); }

class CliTiles : public ::testing::Test {
protected:
  void SetUp() override {
    if (!HaveGdal()) GTEST_SKIP() << "gdal_translate (gdal-bin) is needed to decode the GeoTIFF results";
    FRelief = Relief(kW, kH, 7);
    WriteRaw(FDir.File("map.r16"), FRelief);
  }
  static constexpr int32_t kW = 600, kH = 300; // 3 × 2 tiles of 256, cut at both far edges
  std::string Map() const { return ShellQuote(FDir.File("map.r16")) + " --raw-size 600x300"; }
  // Lights the map whole and tiled with `options`; both must succeed and decode to the same pixels.
  void ExpectTiledEqualsWhole(const std::string& map, const std::string& options, const std::string& tile = "256") {
    SCOPED_TRACE(map + " " + options + " --tile " + tile);
    const std::string whole = FDir.File("whole.tif"), tiled = FDir.File("tiled.tif");
    const TCliRun a = RunCli(FDir, "light " + map + " " + options + " -q --no-sync -o " + ShellQuote(whole));
    ASSERT_EQ(a.ExitCode, 0) << a.Err;
    const TCliRun b =
        RunCli(FDir, "light " + map + " " + options + " -q --no-sync --tile " + tile + " -o " + ShellQuote(tiled));
    ASSERT_EQ(b.ExitCode, 0) << b.Err;
    const std::string expected = Decoded(FDir, whole);
    ASSERT_GT(expected.size(), size_t(kW) * kH);
    EXPECT_TRUE(Decoded(FDir, tiled) == expected);
  }
  TTestTempDir FDir;
  std::vector<uint16_t> FRelief;
};

TEST_F(CliTiles, TiledRunsGiveTheWholeMapsPixels) {
  // 16-bit heights read by seeks
  for (const char* options :
       {"--model sun --azimuth 300 --elevation 25 --relief-height 60",
        "--model sun --azimuth 45 --shading none --relief-height 200 --elevation 10",
        "--model sun --azimuth 180 --no-cast-shadows --light FF8040",
        "--model sun --azimuth 135 --exp --blur 3 --relief-height 30", "--angle 80 --relief-height 100"})
    ExpectTiledEqualsWhole(Map(), options);
  ExpectTiledEqualsWhole(Map(), "--model sun --azimuth 250 --relief-height 90", "300");
  // 8-bit heights: a binary PGM read by seeks, and a PNG loaded whole
  WritePgm(FDir.File("map.pgm"), FRelief, kW, kH);
  ExpectTiledEqualsWhole(ShellQuote(FDir.File("map.pgm")), "--model sun --azimuth 20 --relief-height 80");
  ASSERT_TRUE(ToolWorks("gdal_translate -q -of PNG " + ShellQuote(FDir.File("map.pgm")) + " " +
                        ShellQuote(FDir.File("map.png"))));
  ExpectTiledEqualsWhole(ShellQuote(FDir.File("map.png")), "--blur 2");
  // a TIFF of bytes without georeferencing (a picture), and a georeferenced GeoTIFF of heights in metres,
  // both read by GDAL's windows
  ASSERT_TRUE(
      ToolWorks("gdal_translate -q " + ShellQuote(FDir.File("map.pgm")) + " " + ShellQuote(FDir.File("plain.tif"))));
  ExpectTiledEqualsWhole(ShellQuote(FDir.File("plain.tif")), "--model sun --azimuth 160 --relief-height 50");
  ASSERT_TRUE(ToolWorks("gdal_translate -q -ot Int16 -scale 0 255 100 2100 -a_srs EPSG:32631 -a_ullr 500000 4600000 "
                        "521000 4582000 " +
                        ShellQuote(FDir.File("map.pgm")) + " " + ShellQuote(FDir.File("dem.tif"))));
  ExpectTiledEqualsWhole(ShellQuote(FDir.File("dem.tif")), "--model sun --azimuth 315");
}

TEST_F(CliTiles, TileIndexRunsMosaicIntoTheTiledRun) {
  const std::string tiled = FDir.File("tiled.tif"), tiles = FDir.File("tiles"), vrt = FDir.File("mosaic.vrt");
  const std::string light = "--model sun --azimuth 200 --relief-height 120 --elevation 20";
  ASSERT_EQ(RunCli(FDir, "light " + Map() + " " + light + " -q --tile 256 -o " + ShellQuote(tiled)).ExitCode, 0);
  const TCliRun list = RunCli(FDir, "tiles " + Map() + " --tile 256 --indices");
  ASSERT_EQ(list.ExitCode, 0) << list.Err;
  EXPECT_EQ(list.Out, "0\n1\n2\n3\n4\n5\n");
  EXPECT_NE(list.Err.find("6 tuiles"), std::string::npos) << list.Err;
  for (int k = 0; k < 6; ++k) {
    const TCliRun r = RunCli(FDir, Format("light %s %s -q --tile 256 --tile-index %d --output-dir %s", Map().c_str(),
                                          light.c_str(), k, ShellQuote(tiles).c_str()));
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
  }
  // each tile lies where it belongs: pixel units, north up
  const std::string info = CaptureOutput("gdalinfo " + ShellQuote(tiles + "/map_tile_1_2.tif"));
  EXPECT_NE(info.find("Origin = (512.000000000000000,-256.000000000000000)"), std::string::npos) << info;
  EXPECT_NE(info.find("Size is 88, 44"), std::string::npos) << info;
  const TCliRun join = RunCli(FDir, "tiles --join " + ShellQuote(tiles) + " -o " + ShellQuote(vrt));
  ASSERT_EQ(join.ExitCode, 0) << join.Err;
  const std::string expected = Decoded(FDir, tiled);
  EXPECT_TRUE(Decoded(FDir, vrt) == expected);
  // gdalbuildvrt puts them in the same places
  if (ToolWorks("gdalbuildvrt --version")) {
    ASSERT_TRUE(
        ToolWorks("gdalbuildvrt -q " + ShellQuote(FDir.File("built.vrt")) + " " + ShellQuote(tiles) + "/*.tif"));
    EXPECT_TRUE(Decoded(FDir, FDir.File("built.vrt")) == expected);
  }
}

TEST_F(CliTiles, TilesListsWindowsAndHalos) {
  const TCliRun r = RunCli(FDir, "tiles " + Map() + " --tile 256 --model sun --azimuth 90 --shading none");
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  // index, x, y, width, height, then the halo read on the left, top, right and bottom: the light
  // from the right looks right only, as far as the heights' range needs (cut at the map's edge)
  const std::vector<std::string> lines = [&] {
    std::vector<std::string> v;
    size_t start = 0;
    for (size_t end; (end = r.Out.find('\n', start)) != std::string::npos; start = end + 1)
      v.push_back(r.Out.substr(start, end - start));
    return v;
  }();
  ASSERT_EQ(lines.size(), 6u) << r.Out;
  int64_t i, x, y, w, h, left, top, right, bottom;
  ASSERT_EQ(std::sscanf(lines[4].c_str(), "%ld %ld %ld %ld %ld %ld %ld %ld %ld", &i, &x, &y, &w, &h, &left, &top,
                        &right, &bottom),
            9);
  EXPECT_EQ(i, 4);
  EXPECT_EQ(x, 256);
  EXPECT_EQ(y, 256);
  EXPECT_EQ(w, 256);
  EXPECT_EQ(h, 44);
  EXPECT_EQ(left, 0);
  EXPECT_EQ(top, 0);
  EXPECT_EQ(bottom, 0);
  EXPECT_GT(right, 0);
  EXPECT_EQ(lines[5], "5 512 256 88 44 0 0 0 0");
  EXPECT_NE(r.Err.find("6 tuiles"), std::string::npos) << r.Err;
}

TEST_F(CliTiles, RefusesWhatCannotTileBeforeAnyWork) {
  struct TCase {
    std::string Args, Message;
  };
  const TCase cases[] = {
      {"light " + Map() + " --tile 255 -o x.tif", "Taille de tuile invalide : 255"},
      {"light " + Map() + " --tile 65537 -o x.tif", "Taille de tuile invalide : 65537"},
      {"light " + Map() + " --tile 256 -o x.png", "GeoTIFF"},
      {"light " + Map() + " --tile 256 --tile-index 3", "--output-dir"},
      {"light " + Map() + " --tile-index 3 --output-dir t", "--tile"},
      {"light " + Map() + " " + ShellQuote(FDir.File("map.r16")) + " --tile 256 --output-dir t", "une seule carte"},
      {"light " + Map() + " --tile 256 --tile-index 9 --output-dir t", "Tuile 9 inexistante"},
      {"tiles --join " + ShellQuote(FDir.File("none")) + " -o m.png", ".vrt"},
      // the system's reasons in the user's words
      {"tiles --join " + ShellQuote(FDir.File("none")) + " -o m.vrt", "' : aucun fichier ou dossier de ce nom"},
      {"light " + Map() + " --tile 256 --tile-index 0 --output-dir " + ShellQuote(FDir.File("map.r16") + "/t"),
       "' : un élément du chemin n'est pas un dossier"},
  };
  for (const TCase& c : cases) {
    const TCliRun r = RunCli(FDir, c.Args);
    EXPECT_NE(r.ExitCode, 0) << c.Args;
    EXPECT_NE(r.Err.find(c.Message), std::string::npos) << c.Args << "\n" << r.Err;
  }
}

TEST_F(CliTiles, PixelLimitAppliesToATileNotToTheMap) {
  // 180 000 pixels: beyond a limit of 100 000 whole, within it in tiles of 256 and their halos
  const TCliRun whole = RunCli(FDir, "light " + Map() + " --model sun --max-pixels 100000 -q -o w.tif");
  EXPECT_EQ(whole.ExitCode, 1);
  EXPECT_NE(whole.Err.find("dépasse la limite de 100000 pixels"), std::string::npos) << whole.Err;
  const TCliRun tiled = RunCli(FDir, "light " + Map() + " --model sun --max-pixels 100000 -q --tile 256 -o " +
                                         ShellQuote(FDir.File("t.tif")));
  EXPECT_EQ(tiled.ExitCode, 0) << tiled.Err;
  // the sky light has no bounded halo: every tile would read the whole map
  const TCliRun sky =
      RunCli(FDir, "light " + Map() + " --model sun --sky-light 404040 --max-pixels 100000 -q --tile 256 -o " +
                       ShellQuote(FDir.File("s.tif")));
  EXPECT_EQ(sky.ExitCode, 1);
  EXPECT_NE(sky.Err.find("n'ont pas de halo borné"), std::string::npos) << sky.Err;
  // a window beyond it is refused, naming the tile: the edge model reads to the left edge
  const TCliRun edge =
      RunCli(FDir, "light " + Map() + " --max-pixels 100000 -q --tile 256 -o " + ShellQuote(FDir.File("e.tif")));
  EXPECT_EQ(edge.ExitCode, 1);
  EXPECT_NE(edge.Err.find("La tuile 1 avec son halo (512x256) dépasse la limite de 100000 pixels"), std::string::npos)
      << edge.Err;
}

TEST_F(CliTiles, GnuParallelSpreadsTheTiles) {
  if (!ToolWorks("parallel --version")) GTEST_SKIP() << "GNU parallel is not installed";
  const std::string tiles = FDir.File("tiles"), cli = ShellQuote(RELUMINA_CLI);
  const std::string light = " --model sun --azimuth 100 --relief-height 80";
  // the README's recipe, on this machine only (-S :)
  const TCliRun r =
      RunCapturing(FDir, cli + " tiles " + Map() + " --tile 256 --indices | parallel -S : " + cli + " light " + Map() +
                             light + " -q --tile 256 --tile-index {} --output-dir " + ShellQuote(tiles));
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  ASSERT_EQ(RunCli(FDir, "tiles --join " + ShellQuote(tiles) + " -o " + ShellQuote(FDir.File("m.vrt"))).ExitCode, 0);
  ASSERT_EQ(RunCli(FDir, "light " + Map() + light + " -q --tile 256 -o " + ShellQuote(FDir.File("t.tif"))).ExitCode, 0);
  EXPECT_TRUE(Decoded(FDir, FDir.File("m.vrt")) == Decoded(FDir, FDir.File("t.tif")));
}

// A free TCP port of the loopback interface (bound, then released).
int FreePort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  int port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

// slurmctld and slurmd of a one-node cluster of this machine, configured in `dir`, stopped at the end.
class TOneNodeSlurm {
public:
  explicit TOneNodeSlurm(const TTestTempDir& dir) : FDir(dir), FConf(dir.File("slurm.conf")) {}
  ~TOneNodeSlurm() { Stop(); }
  // Starts both daemons and waits for the node to be idle; false with the reason when they cannot run.
  bool Start(std::string& why) {
    const std::string d = FDir.File("slurm");
    std::filesystem::create_directories(d + "/state");
    std::filesystem::create_directories(d + "/spool");
    TTestTempDir::WriteFile(
        FConf,
        Format("ClusterName=relumina\nSlurmctldHost=localhost\nAuthType=auth/none\nCredType=cred/none\n"
               "SlurmUser=root\nSlurmdUser=root\nSlurmctldPort=%d\nSlurmdPort=%d\nStateSaveLocation=%s/state\n"
               "SlurmdSpoolDir=%s/spool\nSlurmctldPidFile=%s/ctld.pid\nSlurmdPidFile=%s/d.pid\n"
               "SlurmctldLogFile=%s/ctld.log\nSlurmdLogFile=%s/d.log\nProctrackType=proctrack/pgid\n"
               "TaskPlugin=task/none\nSelectType=select/cons_tres\nSelectTypeParameters=CR_Core\nReturnToService=2\n"
               "SchedulerType=sched/builtin\nMpiDefault=none\nJobAcctGatherType=jobacct_gather/none\n"
               "AccountingStorageType=accounting_storage/none\n"
               "SlurmdParameters=config_overrides\nSchedulerParameters=defer_batch=0\n"
               "NodeName=tilenode NodeHostname=localhost NodeAddr=127.0.0.1 CPUs=9 RealMemory=1000 State=UNKNOWN\n"
               "PartitionName=tiles Nodes=tilenode Default=YES MaxTime=INFINITE State=UP\n",
               FreePort(), FreePort(), d.c_str(), d.c_str(), d.c_str(), d.c_str(), d.c_str(), d.c_str()));
    FPids = {d + "/ctld.pid", d + "/d.pid"};
    if (!ToolWorks("slurmctld -f " + ShellQuote(FConf) + " -i") ||
        !ToolWorks("slurmd -f " + ShellQuote(FConf) + " -N tilenode")) {
      why = "slurmctld or slurmd did not start";
      return false;
    }
    for (int i = 0; i < 100; ++i) {
      if (CaptureOutput(Env() + "sinfo -h -o %t").find("idle") != std::string::npos) return true;
      usleep(100000);
    }
    why = "the node did not come up: " + TTestTempDir::ReadFile(d + "/d.log");
    return false;
  }
  std::string Env() const { return "SLURM_CONF=" + ShellQuote(FConf) + " "; }
  void Stop() {
    for (const std::string& pid : FPids) {
      const std::string text = TTestTempDir::ReadFile(pid);
      if (!text.empty()) ToolWorks("kill " + std::to_string(std::stol(text)));
    }
    FPids.clear();
  }

private:
  const TTestTempDir& FDir;
  std::string FConf;
  std::vector<std::string> FPids;
};

TEST_F(CliTiles, SlurmArrayLightsOneTilePerTask) {
  if (!ToolWorks("command -v slurmctld && command -v slurmd && command -v sbatch"))
    GTEST_SKIP() << "Slurm (slurm-wlm) is not installed";
  if (geteuid() != 0) GTEST_SKIP() << "a one-node Slurm needs root to run its daemons here";
  TOneNodeSlurm slurm(FDir);
  std::string why;
  if (!slurm.Start(why)) GTEST_SKIP() << "Slurm's daemons cannot run on this machine: " << why;
  const std::string tiles = FDir.File("tiles"), cli = ShellQuote(RELUMINA_CLI);
  const std::string light = " --model sun --azimuth 10 --relief-height 50";
  // the README's recipe: one array task per tile, $SLURM_ARRAY_TASK_ID its index
  const std::string count = CaptureOutput(cli + " tiles " + Map() + " --tile 256 --indices 2>/dev/null | wc -l");
  ASSERT_EQ(std::stoi(count), 6);
  const TCliRun r = RunCapturing(
      FDir, slurm.Env() + "sbatch --parsable --array=0-" + std::to_string(std::stoi(count) - 1) + " -o " +
                ShellQuote(FDir.File("task_%a.txt")) + " --wrap " +
                ShellQuote(cli + " light " + Map() + light +
                           " -q --tile 256 --tile-index $SLURM_ARRAY_TASK_ID --output-dir " + ShellQuote(tiles)));
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  const std::string job = r.Out.substr(0, r.Out.find_first_of(";\n"));
  // the array's end, polled (sbatch --wait polls far more slowly), 60 s at most
  for (int i = 0; i < 600 && !CaptureOutput(slurm.Env() + "squeue -h -j " + job).empty(); ++i) usleep(100000);
  ASSERT_TRUE(CaptureOutput(slurm.Env() + "squeue -h -j " + job).empty()) << "the array did not end";
  for (int k = 0; k < 6; ++k)
    ASSERT_TRUE(std::filesystem::exists(tiles + Format("/map_tile_%d_%d.tif", k / 3, k % 3)))
        << TTestTempDir::ReadFile(FDir.File(Format("task_%d.txt", k)));
  ASSERT_EQ(RunCli(FDir, "tiles --join " + ShellQuote(tiles) + " -o " + ShellQuote(FDir.File("m.vrt"))).ExitCode, 0);
  ASSERT_EQ(RunCli(FDir, "light " + Map() + light + " -q --tile 256 -o " + ShellQuote(FDir.File("t.tif"))).ExitCode, 0);
  EXPECT_TRUE(Decoded(FDir, FDir.File("m.vrt")) == Decoded(FDir, FDir.File("t.tif")));
}

} // namespace

#endif
