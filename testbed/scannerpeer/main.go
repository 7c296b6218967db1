// scannerpeer stands in for quarnscanner's RPC service on loopback: Go's own
// net/rpc server with the two methods quarnagents calls, recording each call.
//
//	scannerpeer [-addr 127.0.0.1:0] [-hang] -record FILE
//
// Prints "port N" once it listens, then serves until killed. Each call
// appends one JSON line to FILE, as soon as its argument is decoded:
//
//	{"method":"VolumeStateHandler","arg":{"Volume":"VOL1","Online":false}}
//	{"method":"PoolRegisitartionHandler","arg":{"Resname":"RES1","Online":true}}
//
// With -hang every call is recorded and then never answered.
package main

import (
	"encoding/json"
	"flag"
	"fmt"
	"net"
	"net/http"
	"net/rpc"
	"os"
	"sync"
)

// VolumeStateReq is the scanner's record; the agent sends its own type of the
// same fields, matched by name.
type VolumeStateReq struct {
	Volume string
	Online bool
}

type PoolStateReq struct {
	Resname string
	Online  bool
}

type Handler struct {
	mu   sync.Mutex
	out  *os.File
	hang bool
}

func (h *Handler) record(method string, arg interface{}) {
	line, _ := json.Marshal(map[string]interface{}{"method": method, "arg": arg})
	h.mu.Lock()
	h.out.Write(append(line, '\n'))
	h.mu.Unlock()
	if h.hang {
		select {}
	}
}

func (h *Handler) VolumeStateHandler(req VolumeStateReq, reply *bool) error {
	h.record("VolumeStateHandler", req)
	return nil
}

func (h *Handler) PoolRegisitartionHandler(req PoolStateReq, reply *bool) error {
	h.record("PoolRegisitartionHandler", req)
	return nil
}

func main() {
	addr := flag.String("addr", "127.0.0.1:0", "address to listen on")
	record := flag.String("record", "", "file the calls are appended to")
	hang := flag.Bool("hang", false, "never answer")
	flag.Parse()
	if *record == "" {
		fmt.Fprintln(os.Stderr, "usage: scannerpeer [-addr A] [-hang] -record FILE")
		os.Exit(2)
	}
	out, err := os.OpenFile(*record, os.O_CREATE|os.O_APPEND|os.O_WRONLY, 0644)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	if err := rpc.RegisterName("Handler", &Handler{out: out, hang: *hang}); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	rpc.HandleHTTP()
	l, err := net.Listen("tcp", *addr)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	fmt.Printf("port %d\n", l.Addr().(*net.TCPAddr).Port)
	os.Stdout.Sync()
	http.Serve(l, nil)
}
