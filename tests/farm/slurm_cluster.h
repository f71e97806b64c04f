// A throw-away one-node Slurm cluster for the tests: munged, slurmctld and
// slurmd on loopback ports, with their configuration, state and logs in a
// temporary folder. Slurm's daemons must run as root, so elsewhere the
// cluster is not started and the tests skip with the reason.
#pragma once

#include <string>

namespace velko::farm::testing {

struct SlurmCluster {
  std::string folder;       // holds slurm.conf, the munge key and socket, state, logs, pid files
  std::string unavailable;  // why the tests are skipped (not root, not installed), or empty
  std::string failure;      // why the cluster did not start where it should have, or empty

  // Starts the daemons and waits until sinfo shows the node idle; sets
  // SLURM_CONF in this process's environment for every Slurm command after it.
  void Start();
  // Cancels what is left in the queue and stops exactly the daemons Start
  // started, by their pid files. Also done by a watcher process if this one
  // dies before it gets here.
  void Stop();
};

SlurmCluster& Cluster();

}  // namespace velko::farm::testing
