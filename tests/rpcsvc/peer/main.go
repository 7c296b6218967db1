// Test peer of the agent's RPC service: Go's own net/rpc client, as the
// Quarn server calls the agent, and Go's own net/rpc server as the baseline
// of the benchmark.
//
//	peer call [-bind IP] ADDR CALLS calls given as JSON
//	                                [{"method":"RunStatusHandler","arg":{...}},...], made in order on one
//	                                connection; prints [{"error":"...","reply":...},...]. A connection
//	                                that fails prints {"dial_error":"..."}.
//	peer serve                      Go's net/rpc server with Handler.RunStatusHandler on 127.0.0.1:0;
//	                                prints "port N", serves until killed
//	peer bench -conns N -calls M ADDR
//	                                M calls of RunStatusHandler spread over N connections;
//	                                prints {"p50_us":..,"p99_us":..,"calls_per_sec":..}
//	peer idle -conns N ADDR         opens up to N connections (handshake done), prints
//	                                "ready K" (K opened; it stops at the first refusal), holds them until killed
//	peer full ADDR METHOD...        calls each method on one connection with the full argument of
//	                                fullArg (every field set); prints [{"method":..,"error":..,"reply":..},...]
package main

import (
	"encoding/gob"
	"encoding/json"
	"flag"
	"fmt"
	"math"
	"net"
	"net/http"
	"net/rpc"
	"os"
	"sort"
	"sync"
	"time"

	"quarnpeer/rpcdial"
)

type Vorn2AgentPolicy struct {
	Name      string
	Version   uint16
	RuleGroup string
}

type Vorn2AgentJob struct {
	RunID         uint64
	Instance      uint32
	TierId        uint32
	PrimaryVolume string
	Policy        Vorn2AgentPolicy
	PolicyType    uint8
	ShadowVolume  string
	Epoch         string
}

type StopInfo struct{ RunID uint64 }

type RunInfo struct {
	RunID    uint64
	Instance uint32
}

type CBVRemove struct{ Volume string }

type Quarn2AgentListVolumeRequestT struct {
	AgentName    string
	MirlPair     bool
	ToCheckMedia bool
	MediaVolPath string
}

type Quarn2AgentTierOperationReqT struct {
	Primary      string
	Secondary    string
	Suffix       string
	ShadowVolume string
	IsDelete     bool
}

type ChunkInfoArr struct {
	ChunkID string
	Offset  int
	Hash    string
}

type FileStatusRequestT struct {
	FileId     string
	FilePath   []string
	VolumeName string
	Name       string
	Metadata   map[string]interface{}
	ChunkInfos []ChunkInfoArr
}

type MirlToQuarnMigrationRequestT struct {
	PrimaryVolume string
	ShadowVolume  string
	Epoch         string
	RunID         uint64
	TierID        uint32
	PolicyID      uint32
	Schedule      string
}

type AgtGlobalInfo struct {
	Version           int
	Fdn               string
	AllowDataInSecure string
}

type AgtSpecInfo struct {
	Version             int
	Fdn                 string
	Id                  string
	GatewayServers      []string
	DataServers         []string
	AgentsIsEnabled     string
	AgtPort             string
	RcAgtPort           string
	ScanPort            string
	Throttleenabled     string
	Throttleduration    int
	Throttlefilelimit   int
	IsOfflineModeActive string
	LogLvl              string
}

type AgtQuarnInfo struct {
	Agi AgtGlobalInfo
	Asi AgtSpecInfo
}

type RPCResp struct {
	Err              bool
	HttpErrorCode    string
	HttpOrigErr      error
	HttpErrorMessage string
	HttpRespCode     int
	JsonBytes        []byte
}

// shown is RPCResp as the tests read it: the payload as text.
type shown struct {
	Err              bool
	HttpErrorCode    string
	HttpOrigErrNil   bool
	HttpErrorMessage string
	HttpRespCode     int
	JsonBytes        string
}

// argFor gives a fresh argument of the method and whether it answers a bool.
func argFor(method string) (interface{}, bool, error) {
	switch method {
	case "RunPolicyHandler":
		return &Vorn2AgentJob{}, false, nil
	case "StopRunHandler":
		return &StopInfo{}, true, nil
	case "RunStatusHandler":
		return &RunInfo{}, false, nil
	case "Collector":
		var s string
		return &s, false, nil
	case "CBVAttributeRemoveHandler":
		return &CBVRemove{}, true, nil
	case "ListVolumeHandler":
		return &Quarn2AgentListVolumeRequestT{}, false, nil
	case "UpdateAgentConfig":
		return &AgtQuarnInfo{}, false, nil
	case "TierHandler":
		return &Quarn2AgentTierOperationReqT{}, false, nil
	case "FileStatusHandler", "FileStatusHandlerSplit":
		return &FileStatusRequestT{}, false, nil
	case "MirlToQuarnMigrationHandler":
		return &MirlToQuarnMigrationRequestT{}, false, nil
	case "NoSuchMethod":
		return &StopInfo{}, true, nil
	}
	return nil, false, fmt.Errorf("unknown method %q", method)
}

// fullArg gives the argument of a method with every field set, as the test
// of the agent's records (records_test.cc) expects it field by field.
func fullArg(method string) (interface{}, error) {
	switch method {
	case "RunPolicyHandler":
		return &Vorn2AgentJob{RunID: math.MaxUint64, Instance: math.MaxUint32, TierId: 4000000000,
			PrimaryVolume: "VOL \u00fc 1", Policy: Vorn2AgentPolicy{Name: "___MASTER_POLICY___", Version: math.MaxUint16,
				RuleGroup: `{"components":[]}`}, PolicyType: 255, ShadowVolume: "SHADOW", Epoch: "epoch-7"}, nil
	case "StopRunHandler":
		return &StopInfo{RunID: 1<<63 + 5}, nil
	case "RunStatusHandler":
		return &RunInfo{RunID: 1<<40 + 3, Instance: math.MaxUint32}, nil
	case "Collector":
		s := "/media/trelm/VOL1/a b/\u00fc.txt"
		return &s, nil
	case "CBVAttributeRemoveHandler":
		return &CBVRemove{Volume: "cbv_vol"}, nil
	case "ListVolumeHandler":
		return &Quarn2AgentListVolumeRequestT{AgentName: "srv1", MirlPair: true, ToCheckMedia: true,
			MediaVolPath: "/media/vol/x"}, nil
	case "UpdateAgentConfig":
		return &AgtQuarnInfo{
			Agi: AgtGlobalInfo{Version: -1, Fdn: "cn=srv,o=org", AllowDataInSecure: "no"},
			Asi: AgtSpecInfo{Version: math.MinInt64, Fdn: "cn=srv,o=org", Id: "agent-17",
				GatewayServers: []string{"127.0.0.7:443", "[::1]:8443"}, DataServers: []string{"127.0.0.8"},
				AgentsIsEnabled: "yes",
				AgtPort:         "65300", RcAgtPort: "65001", ScanPort: "65000", Throttleenabled: "true",
				Throttleduration: 60, Throttlefilelimit: -1000, IsOfflineModeActive: "No", LogLvl: "debug"}}, nil
	case "TierHandler":
		return &Quarn2AgentTierOperationReqT{Primary: "PRIM", Secondary: "SEC", Suffix: "_cbv",
			ShadowVolume: "SHADOW", IsDelete: true}, nil
	case "FileStatusHandler", "FileStatusHandlerSplit":
		return &FileStatusRequestT{
			FileId:     "0f0e0d0c-0b0a-0908-0706-050403020100",
			FilePath:   []string{"/vol1/a/b.txt", "/vol1/c"},
			VolumeName: "vol1",
			Name:       "b.txt",
			Metadata: map[string]interface{}{
				"name": "b.txt", "count": 42, "size": 1.5, "flag": true, "big": int64(-9000000000000000000),
				"nested": map[string]interface{}{"inner": "x", "n": -3},
				"list":   []interface{}{"a", 1, false},
			},
			ChunkInfos: []ChunkInfoArr{{"c1", 0, "h1"}, {"c2", -1, ""}, {"c3", 4096, "h3"}},
		}, nil
	case "MirlToQuarnMigrationHandler":
		return &MirlToQuarnMigrationRequestT{PrimaryVolume: "PRIM", ShadowVolume: "SHADOW", Epoch: "e1",
			RunID: math.MaxUint64, TierID: math.MaxUint32, PolicyID: 12, Schedule: "daily"}, nil
	}
	return nil, fmt.Errorf("no full argument for %q", method)
}

func runFull(addr string, methods []string) error {
	gob.Register(map[string]interface{}{})
	gob.Register([]interface{}{})
	client, err := rpcdial.Dial(addr, "")
	if err != nil {
		return err
	}
	defer client.Close()
	type fullResult struct {
		Method string      `json:"method"`
		Error  string      `json:"error"`
		Reply  interface{} `json:"reply"`
	}
	out := []fullResult{}
	for _, m := range methods {
		arg, err := fullArg(m)
		if err != nil {
			return err
		}
		_, boolReply, err := argFor(m)
		if err != nil {
			return err
		}
		r := fullResult{Method: m}
		if boolReply {
			var b bool
			if err := client.Call("Handler."+m, arg, &b); err != nil {
				r.Error = err.Error()
			}
			r.Reply = b
		} else {
			var resp RPCResp
			if err := client.Call("Handler."+m, arg, &resp); err != nil {
				r.Error = err.Error()
			}
			r.Reply = shown{resp.Err, resp.HttpErrorCode, resp.HttpOrigErr == nil, resp.HttpErrorMessage,
				resp.HttpRespCode, string(resp.JsonBytes)}
		}
		out = append(out, r)
	}
	return json.NewEncoder(os.Stdout).Encode(out)
}

type call struct {
	Method string          `json:"method"`
	Arg    json.RawMessage `json:"arg"`
}

type result struct {
	Error string      `json:"error"`
	Reply interface{} `json:"reply"`
}

func runCalls(addr, bind, text string) error {
	var calls []call
	if err := json.Unmarshal([]byte(text), &calls); err != nil {
		return err
	}
	client, err := rpcdial.Dial(addr, bind)
	if err != nil {
		json.NewEncoder(os.Stdout).Encode(map[string]string{"dial_error": err.Error()})
		return nil
	}
	defer client.Close()
	out := []result{}
	for _, c := range calls {
		arg, boolReply, err := argFor(c.Method)
		if err != nil {
			return err
		}
		if len(c.Arg) > 0 {
			if err := json.Unmarshal(c.Arg, arg); err != nil {
				return fmt.Errorf("argument of %s: %v", c.Method, err)
			}
		}
		var r result
		if boolReply {
			var b bool
			if err := client.Call("Handler."+c.Method, arg, &b); err != nil {
				r.Error = err.Error()
			}
			r.Reply = b
		} else {
			var resp RPCResp
			if err := client.Call("Handler."+c.Method, arg, &resp); err != nil {
				r.Error = err.Error()
			}
			r.Reply = shown{resp.Err, resp.HttpErrorCode, resp.HttpOrigErr == nil, resp.HttpErrorMessage,
				resp.HttpRespCode, string(resp.JsonBytes)}
		}
		out = append(out, r)
	}
	return json.NewEncoder(os.Stdout).Encode(out)
}

// Handler is the baseline service: the same method, argument and reply as
// the agent's RunStatusHandler for an unknown run.
type Handler struct{}

func (Handler) RunStatusHandler(a RunInfo, r *RPCResp) error {
	b, err := json.Marshal(struct {
		RunID  uint64 `json:"runId"`
		Status string `json:"status"`
	}{a.RunID, "unknown"})
	if err != nil {
		r.Err, r.HttpRespCode = true, 500
		return nil
	}
	r.HttpRespCode, r.JsonBytes = 200, b
	return nil
}

func serve() error {
	srv := rpc.NewServer()
	if err := srv.RegisterName("Handler", Handler{}); err != nil {
		return err
	}
	mux := http.NewServeMux()
	mux.Handle("/_goRPC_", srv)
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		return err
	}
	fmt.Printf("port %d\n", ln.Addr().(*net.TCPAddr).Port)
	return http.Serve(ln, mux)
}

func bench(addr string, conns, calls int) error {
	clients := make([]*rpc.Client, conns)
	for i := range clients {
		c, err := rpcdial.Dial(addr, "")
		if err != nil {
			return err
		}
		defer c.Close()
		clients[i] = c
	}
	lat := make([][]time.Duration, conns)
	var wg sync.WaitGroup
	var firstErr error
	var mu sync.Mutex
	start := time.Now()
	for i := 0; i < conns; i++ {
		n := calls / conns
		if i < calls%conns {
			n++
		}
		wg.Add(1)
		go func(i, n int) {
			defer wg.Done()
			for k := 0; k < n; k++ {
				var r RPCResp
				t := time.Now()
				err := clients[i].Call("Handler.RunStatusHandler", RunInfo{RunID: uint64(k + 1), Instance: 1}, &r)
				lat[i] = append(lat[i], time.Since(t))
				if err == nil && r.HttpRespCode != 200 {
					err = fmt.Errorf("status %d", r.HttpRespCode)
				}
				if err != nil {
					mu.Lock()
					if firstErr == nil {
						firstErr = err
					}
					mu.Unlock()
					return
				}
			}
		}(i, n)
	}
	wg.Wait()
	elapsed := time.Since(start)
	if firstErr != nil {
		return firstErr
	}
	var all []time.Duration
	for _, l := range lat {
		all = append(all, l...)
	}
	sort.Slice(all, func(a, b int) bool { return all[a] < all[b] })
	pct := func(p float64) float64 {
		return float64(all[int(p*float64(len(all)-1))].Nanoseconds()) / 1000
	}
	return json.NewEncoder(os.Stdout).Encode(map[string]float64{
		"p50_us": pct(0.50), "p99_us": pct(0.99), "calls_per_sec": float64(len(all)) / elapsed.Seconds()})
}

func idle(addr string, conns int) error {
	var clients []*rpc.Client
	for i := 0; i < conns; i++ {
		c, err := rpcdial.Dial(addr, "")
		if err != nil {
			fmt.Fprintf(os.Stderr, "peer: connection %d: %v\n", i+1, err)
			break
		}
		// A call proves the server kept the connection.
		var r RPCResp
		if err := c.Call("Handler.RunStatusHandler", RunInfo{RunID: 1}, &r); err != nil {
			fmt.Fprintf(os.Stderr, "peer: connection %d: %v\n", i+1, err)
			c.Close()
			break
		}
		clients = append(clients, c)
	}
	fmt.Printf("ready %d\n", len(clients))
	for {
		time.Sleep(time.Hour)
	}
}

func main() {
	if len(os.Args) < 2 {
		fmt.Fprintln(os.Stderr, "usage: peer call|serve|bench|idle ...")
		os.Exit(2)
	}
	fs := flag.NewFlagSet(os.Args[1], flag.ExitOnError)
	bind := fs.String("bind", "", "local address to connect from")
	conns := fs.Int("conns", 1, "connections")
	calls := fs.Int("calls", 1000, "calls in all")
	fs.Parse(os.Args[2:])
	var err error
	switch os.Args[1] {
	case "call":
		err = runCalls(fs.Arg(0), *bind, fs.Arg(1))
	case "serve":
		err = serve()
	case "bench":
		err = bench(fs.Arg(0), *conns, *calls)
	case "idle":
		err = idle(fs.Arg(0), *conns)
	case "full":
		err = runFull(fs.Arg(0), fs.Args()[1:])
	default:
		err = fmt.Errorf("unknown mode %q", os.Args[1])
	}
	if err != nil {
		fmt.Fprintln(os.Stderr, "peer:", err)
		os.Exit(1)
	}
}
