// Test peer of quarnscanner: Go's own net/rpc client, as the Quarn server
// and the agent call the scanner's service, and Go's own flag package as the
// oracle of the scanner's command line.
//
//	peer call [-bind IP] ADDR CALLS   calls given as JSON [{"method":"StartScannerHandler","arg":{...}},...],
//	                                  made in order on one connection; prints
//	                                  [{"error":"...","reply":...},...]. A connection that fails prints
//	                                  {"dial_error":"..."}.
//	peer race ADDR N CALL             the one call N times at once, each on a connection of its own;
//	                                  prints [{"error":"...","reply":...},...] in the order they ended
//	peer flags ARGS...                the scanner's flags defined with Go's flag package, parsed from ARGS;
//	                                  prints the values as JSON, or ends as Go's flag package ends
package main

import (
	"encoding/json"
	"flag"
	"fmt"
	"net/rpc"
	"os"
	"strconv"
	"sync"
	"time"

	"quarnpeer/rpcdial"
)

type RunStatusMonitorReq struct{ Runid uint32 }

type VolumeScanInfo struct {
	VolumeId       string
	AgentName      string
	LastScanStatus string
	VolumeName     string
}

type ScanRunConfig struct {
	ScannerRunID       uint32
	IsIncremental      bool
	LastScannedVolumes map[string]VolumeScanInfo
	ToCheckMedia       bool
	MediaVolPath       string
}

type StartScannerReq struct{ ScannerRunConfig ScanRunConfig }

type StopScannerReq struct{ ScannerRunID uint32 }

type VolumeStateReq struct {
	Volume string
	Online bool
}

type PoolStateReq struct {
	Resname string
	Online  bool
}

// argFor gives a fresh argument of the method and a fresh reply.
func argFor(method string) (interface{}, interface{}, error) {
	switch method {
	case "GetRunStatusForID":
		var s string
		return &RunStatusMonitorReq{}, &s, nil
	case "PoolRegisitartionHandler":
		var b bool
		return &PoolStateReq{}, &b, nil
	case "StartScannerHandler":
		var b bool
		return &StartScannerReq{}, &b, nil
	case "StopScannerHandler":
		var b bool
		return &StopScannerReq{}, &b, nil
	case "VolumeStateHandler":
		var b bool
		return &VolumeStateReq{}, &b, nil
	}
	return nil, nil, fmt.Errorf("unknown method %q", method)
}

type call struct {
	Method string          `json:"method"`
	Arg    json.RawMessage `json:"arg"`
}

type result struct {
	Error string      `json:"error"`
	Reply interface{} `json:"reply"`
}

func do(client *rpc.Client, c call) (result, error) {
	arg, reply, err := argFor(c.Method)
	if err != nil {
		return result{}, err
	}
	if len(c.Arg) > 0 {
		if err := json.Unmarshal(c.Arg, arg); err != nil {
			return result{}, fmt.Errorf("argument of %s: %v", c.Method, err)
		}
	}
	r := result{}
	if err := client.Call("Handler."+c.Method, arg, reply); err != nil {
		r.Error = err.Error()
	}
	switch v := reply.(type) {
	case *string:
		r.Reply = *v
	case *bool:
		r.Reply = *v
	}
	return r, nil
}

func runCalls(addr, bind, text string) error {
	var calls []call
	if err := json.Unmarshal([]byte(text), &calls); err != nil {
		return err
	}
	client, err := rpcdial.Dial(addr, bind)
	if err != nil {
		return json.NewEncoder(os.Stdout).Encode(map[string]string{"dial_error": err.Error()})
	}
	defer client.Close()
	out := []result{}
	for _, c := range calls {
		r, err := do(client, c)
		if err != nil {
			return err
		}
		out = append(out, r)
	}
	return json.NewEncoder(os.Stdout).Encode(out)
}

func runRace(addr string, n int, text string) error {
	var c call
	if err := json.Unmarshal([]byte(text), &c); err != nil {
		return err
	}
	var mu sync.Mutex
	out := []result{}
	var firstErr error
	var wg sync.WaitGroup
	start := make(chan struct{})
	for i := 0; i < n; i++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			client, err := rpcdial.Dial(addr, "")
			if err == nil {
				<-start
				var r result
				r, err = do(client, c)
				client.Close()
				mu.Lock()
				out = append(out, r)
				mu.Unlock()
			}
			if err != nil {
				mu.Lock()
				firstErr = err
				mu.Unlock()
			}
		}()
	}
	time.Sleep(50 * time.Millisecond)
	close(start)
	wg.Wait()
	if firstErr != nil {
		return firstErr
	}
	return json.NewEncoder(os.Stdout).Encode(out)
}

func runFlags(args []string) {
	fs := flag.NewFlagSet("quarnscanner", flag.ExitOnError)
	interval := fs.Uint64("interval", 604800,
		"Default scanner auto-schedule interval in seconds (defaults to SCAN_INTERVAL_DAYS env variable)")
	threads := fs.Int("threads", 10, "No. of worker threads used by scanner per run")
	threshold := fs.Float64("threshold", 50, "The threshold of load set on the adaptive scan monitor in %")
	filter := fs.Bool("filterMirlShadow", true, "set this flag to false to scan Mirl shadow volumes")
	fs.Parse(args)
	out, _ := json.Marshal(map[string]interface{}{
		"interval": *interval, "threads": *threads, "threshold": *threshold, "filterMirlShadow": *filter,
	})
	os.Stdout.Write(out)
}

func main() {
	if len(os.Args) < 2 {
		fmt.Fprintln(os.Stderr, "usage: peer call|race|flags ...")
		os.Exit(2)
	}
	var err error
	switch os.Args[1] {
	case "call":
		fs := flag.NewFlagSet("call", flag.ExitOnError)
		bind := fs.String("bind", "", "local address to call from")
		fs.Parse(os.Args[2:])
		if fs.NArg() != 2 {
			fmt.Fprintln(os.Stderr, "usage: peer call [-bind IP] ADDR CALLS")
			os.Exit(2)
		}
		err = runCalls(fs.Arg(0), *bind, fs.Arg(1))
	case "race":
		if len(os.Args) != 5 {
			fmt.Fprintln(os.Stderr, "usage: peer race ADDR N CALL")
			os.Exit(2)
		}
		n, perr := strconv.Atoi(os.Args[3])
		if perr != nil {
			err = perr
			break
		}
		err = runRace(os.Args[2], n, os.Args[4])
	case "flags":
		runFlags(os.Args[2:])
	default:
		err = fmt.Errorf("unknown command %q", os.Args[1])
	}
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
}
