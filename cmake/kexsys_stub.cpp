// libkexsys.so is assembled from the subsystems' static libraries; this file only gives the
// target a source of its own.
