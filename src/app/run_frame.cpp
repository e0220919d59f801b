#include "app/run_frame.h"

#include "engine/kvr_engine.h"
#include "script/scnparser.h"

namespace kvr {

void RunEngine(TKelvraRun& run, const std::string& fs_path, bool with_game, unsigned steps) {
  scnparser& parser = *run.Parser;
  auto engine = std::make_unique<TKVR>(fs_path);
  engine->Eventer = run.Eventer.get();
  // Mounting already needs the game's codename.
  if (with_game) engine->Game = parser.GetCurrentGame();
  engine->SeedFatFacts = !(steps & esFullScan);
  if (steps & esMountFS) engine->MountFS();
  if (steps & esMountBigs) engine->MountBigs(parser.Mounts);
  if (steps & esProcessTasks) engine->ProcessTasks(parser.Tasks);
  if (steps & esBigWork) engine->BigWork();
  if (steps & esCreateFAT) engine->CreateFAT();
  if (steps & esCreateBh) engine->CreateBh();
}

void RunFrame(TKelvraRun& run) {
  scnparser& parser = *run.Parser;
  unsigned steps = esMountFS | esMountBigs | esProcessTasks | esBigWork | esCreateFAT;
  if (parser.BhEnabled) steps |= esCreateBh;
  RunEngine(run, parser.FSPath, true, steps);
}

}  // namespace kvr
