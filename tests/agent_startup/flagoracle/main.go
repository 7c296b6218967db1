// Oracle of the agent's command line: the same flags defined with Go's flag
// package, parsed from this program's arguments; the values (and the
// arguments after the flags) are printed as JSON. Bad flags and -h end the
// program as Go's flag package ends it.
package main

import (
	"encoding/json"
	"flag"
	"os"
)

func main() {
	fs := flag.NewFlagSet("quarnagents", flag.ExitOnError)
	njob := fs.Int64("njob", 10, "The number of job workers to start")
	nfile := fs.Int64("nfile", 50, "The number of file workers to start")
	nchunk := fs.Int64("nchunk", 100, "The number of chunk workers to start")
	nmirljob := fs.Int64("nmirljob", 5, "The number of mirl job workers to start")
	nmirlfile := fs.Int64("nmirlfile", 25, "The number of mirl file workers to start")
	nttl := fs.Int64("nttl", 2, "The number of ttl workers to start")
	maxprocs := fs.Int64("maxprocs", 0, "The number of cpu cores to run")
	caps := fs.String("capabilities", "differentialScan,migration,dryRun", "The capabilites for the agent")
	chunk := fs.Int64("chunksize", 4096, "Size of one chunk (unit of upload to VORN (in kilobytes))")
	twoPass := fs.Bool("two-pass-migration", false, "Two pass migration")
	fs.Parse(os.Args[1:])
	rest := fs.Args()
	if rest == nil {
		rest = []string{}
	}
	out, _ := json.Marshal(map[string]interface{}{
		"njob": *njob, "nfile": *nfile, "nchunk": *nchunk, "nmirljob": *nmirljob, "nmirlfile": *nmirlfile,
		"nttl": *nttl, "maxprocs": *maxprocs, "capabilities": *caps, "chunksize": *chunk,
		"two_pass_migration": *twoPass, "rest": rest,
	})
	os.Stdout.Write(out)
}
