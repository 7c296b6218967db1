// Test peer for the RPC transport: Go's own net/rpc, as the Quarn server and
// the daemons' Go counterparts use it.
//
//	peer client ADDR SCENARIO   call the C++ test server; prints "ok" or exits 1
//	peer server                 serve "Handler" on 127.0.0.1:0; prints "port N"
package main

import (
	"encoding/gob"
	"errors"
	"fmt"
	"io"
	"net"
	"net/http"
	"net/rpc"
	"os"
	"strings"
	"sync"
	"time"
)

type StopInfo struct{ RunID uint64 }

// The argument as a newer server might send it: one field more.
type StopInfoExtra struct {
	RunID uint64
	Extra string
}

// Signed where the agent declares unsigned.
type StopInfoSigned struct{ RunID int }

type RunInfo struct {
	RunID    uint64
	Instance uint32
}

// One field less than the agent declares.
type RunInfoMissing struct{ RunID uint64 }

type RPCResp struct {
	Err              bool
	HttpErrorCode    string
	HttpOrigErr      error
	HttpErrorMessage string
	HttpRespCode     int
	JsonBytes        []byte
}

// The reply as an older server reads it: fewer fields.
type RPCRespSmall struct {
	HttpRespCode int
	JsonBytes    []byte
}

type SleepArg struct {
	Ms  int
	Tag string
}

type GatherArg struct {
	Group   string
	Parties int
	Tag     string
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

type VolumeStateReq struct {
	Volume string
	Online bool
}

var failures []string
var mu sync.Mutex

func check(ok bool, format string, args ...interface{}) {
	if !ok {
		mu.Lock()
		failures = append(failures, fmt.Sprintf(format, args...))
		mu.Unlock()
	}
}

// countingConn counts the bytes the client reads.
type countingConn struct {
	net.Conn
	mu sync.Mutex
	n  int
}

func (c *countingConn) Read(p []byte) (int, error) {
	n, err := c.Conn.Read(p)
	c.mu.Lock()
	c.n += n
	c.mu.Unlock()
	return n, err
}

func (c *countingConn) read() int {
	c.mu.Lock()
	defer c.mu.Unlock()
	return c.n
}

// dialCounting does what rpc.DialHTTP does, over a counting connection.
func dialCounting(addr string) (*rpc.Client, *countingConn) {
	conn, err := net.Dial("tcp", addr)
	if err != nil {
		fail("dial: %v", err)
	}
	io.WriteString(conn, "CONNECT /_goRPC_ HTTP/1.0\n\n")
	// Byte by byte up to the empty line, so nothing of the stream is buffered away.
	var head []byte
	b := make([]byte, 1)
	for !strings.HasSuffix(string(head), "\n\n") {
		if _, err := conn.Read(b); err != nil {
			fail("handshake: %v", err)
		}
		head = append(head, b[0])
	}
	if string(head) != "HTTP/1.0 200 Connected to Go RPC\n\n" {
		fail("handshake answer %q", head)
	}
	cc := &countingConn{Conn: conn}
	return rpc.NewClient(cc), cc
}

func fail(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, format+"\n", args...)
	os.Exit(1)
}

func dial(addr string) *rpc.Client {
	c, err := rpc.DialHTTP("tcp", addr)
	if err != nil {
		fail("DialHTTP: %v", err)
	}
	return c
}

func statusCalls(c *rpc.Client, worker, n int) {
	for i := 0; i < n; i++ {
		id := uint64(worker*1000 + i)
		var r RPCResp
		err := c.Call("Handler.RunStatusHandler", RunInfo{RunID: id, Instance: uint32(i)}, &r)
		want := fmt.Sprintf(`{"runId":%d,"instance":%d}`, id, i)
		check(err == nil && r.HttpRespCode == 200 && string(r.JsonBytes) == want,
			"worker %d call %d: err %v reply %+v", worker, i, err, r)
	}
}

func client(addr, scenario string) {
	switch scenario {
	case "first-and-hundredth":
		c, cc := dialCounting(addr)
		var sizes []int
		for i := 0; i < 100; i++ {
			before := cc.read()
			var ok bool
			err := c.Call("Handler.StopRunHandler", StopInfo{RunID: uint64(i)}, &ok)
			check(err == nil && ok, "call %d: %v %v", i, err, ok)
			sizes = append(sizes, cc.read()-before)
		}
		// The first reply carries the type definitions, the others do not.
		check(sizes[0] > sizes[1], "first reply %d bytes, second %d", sizes[0], sizes[1])
		for i := 2; i < 100; i++ {
			check(sizes[i] <= sizes[1]+1, "reply %d is %d bytes, second was %d", i, sizes[i], sizes[1])
		}
	case "concurrent-one-connection":
		c := dial(addr)
		var wg sync.WaitGroup
		for w := 0; w < 16; w++ {
			wg.Add(1)
			go func(w int) { defer wg.Done(); statusCalls(c, w, 50) }(w)
		}
		wg.Wait()
	case "gather-one-connection":
		// Eight calls that each wait until all eight run: one connection
		// must run them at the same time, each answered under its own number.
		c := dial(addr)
		var wg sync.WaitGroup
		for w := 0; w < 8; w++ {
			wg.Add(1)
			go func(w int) {
				defer wg.Done()
				var r string
				tag := fmt.Sprintf("t%d", w)
				err := c.Call("Handler.Gather", GatherArg{Group: "g", Parties: 8, Tag: tag}, &r)
				check(err == nil && r == tag, "call %d: %v %q", w, err, r)
			}(w)
		}
		wg.Wait()
		statusCalls(c, 99, 5)
	case "concurrent-many-connections":
		var wg sync.WaitGroup
		for w := 0; w < 16; w++ {
			wg.Add(1)
			go func(w int) {
				defer wg.Done()
				c := dial(addr)
				defer c.Close()
				statusCalls(c, w, 50)
			}(w)
		}
		wg.Wait()
	case "out-of-order":
		c := dial(addr)
		var slow, fast string
		slowCall := c.Go("Handler.Slow", SleepArg{Ms: 700, Tag: "slow"}, &slow, nil)
		time.Sleep(50 * time.Millisecond)
		fastCall := c.Go("Handler.Slow", SleepArg{Ms: 0, Tag: "fast"}, &fast, nil)
		select {
		case <-fastCall.Done:
			check(fastCall.Error == nil && fast == "fast", "fast: %v %q", fastCall.Error, fast)
			select {
			case <-slowCall.Done:
				check(false, "slow call answered before the fast one")
			default:
			}
		case <-slowCall.Done:
			check(false, "slow call answered first")
		}
		<-slowCall.Done
		check(slowCall.Error == nil && slow == "slow", "slow: %v %q", slowCall.Error, slow)
	case "unknown-then-good":
		c := dial(addr)
		var ok bool
		for _, x := range []struct{ method, want string }{
			{"Handler.Nope", "rpc: can't find method Handler.Nope"},
			{"Nope.StopRunHandler", "rpc: can't find service Nope.StopRunHandler"},
			{"NoDot", "rpc: service/method request ill-formed: NoDot"},
		} {
			err := c.Call(x.method, StopInfo{RunID: 1}, &ok)
			check(err != nil && err.Error() == x.want, "%s: got %v", x.method, err)
		}
		err := c.Call("Handler.StopRunHandler", StopInfo{RunID: 2}, &ok)
		check(err == nil && ok, "good call after unknown ones: %v %v", err, ok)
	case "extra-and-missing-fields":
		c := dial(addr)
		var ok bool
		err := c.Call("Handler.StopRunHandler", StopInfoExtra{RunID: 77, Extra: "ignored"}, &ok)
		check(err == nil && ok, "extra field: %v %v", err, ok)
		var r RPCResp
		err = c.Call("Handler.RunStatusHandler", RunInfoMissing{RunID: 9}, &r)
		check(err == nil && string(r.JsonBytes) == `{"runId":9,"instance":0}`, "missing field: %v %q", err, r.JsonBytes)
		var small RPCRespSmall
		err = c.Call("Handler.RunStatusHandler", RunInfo{RunID: 8, Instance: 2}, &small)
		check(err == nil && small.HttpRespCode == 200 && string(small.JsonBytes) == `{"runId":8,"instance":2}`,
			"reply read with fewer fields: %v %+v", err, small)
	case "mismatch-then-good":
		c := dial(addr)
		var ok bool
		err := c.Call("Handler.StopRunHandler", StopInfoSigned{RunID: 3}, &ok)
		check(err != nil && err.Error() == "gob: wrong type (uint64) for received field StopInfoSigned.RunID",
			"signed for unsigned: %v", err)
		err = c.Call("Handler.Fail", StopInfo{RunID: 4}, &ok)
		check(err != nil && err.Error() == "boom 4", "method error: %v", err)
		err = c.Call("Handler.StopRunHandler", StopInfo{RunID: 5}, &ok)
		check(err == nil && ok, "good call after errors: %v %v", err, ok)
	case "interface-values":
		c := dial(addr)
		var r RPCResp
		req := FileStatusRequestT{
			FileId: "f1", FilePath: []string{"/a"}, VolumeName: "v", Name: "a",
			Metadata: map[string]interface{}{
				"n": 1, "s": "x", "b": true, "f": 2.5,
				"m": map[string]interface{}{"k": "v"},
				"l": []interface{}{"a", 2},
			},
			ChunkInfos: []ChunkInfoArr{{"c", -1, "h"}},
		}
		err := c.Call("Handler.FileStatusHandler", req, &r)
		want := `b=true f=2.5 l=[a 2] m=map[k:v] n=1 s=x chunks=1`
		check(err == nil && string(r.JsonBytes) == want, "interfaces: %v %q", err, r.JsonBytes)
	default:
		fail("unknown scenario %s", scenario)
	}
	if len(failures) > 0 {
		fail("%s", strings.Join(failures, "\n"))
	}
	fmt.Println("ok")
}

// ---- server mode ----

type Handler struct{}

func (Handler) VolumeStateHandler(req VolumeStateReq, reply *bool) error {
	*reply = req.Online && req.Volume != ""
	return nil
}

func (Handler) Echo(req FileStatusRequestT, reply *FileStatusRequestT) error {
	*reply = req
	return nil
}

func (Handler) Fail(req StopInfo, reply *bool) error {
	return errors.New(fmt.Sprintf("boom %d", req.RunID))
}

func (Handler) Slow(req SleepArg, reply *string) error {
	time.Sleep(time.Duration(req.Ms) * time.Millisecond)
	*reply = req.Tag
	return nil
}

func server() {
	if err := rpc.Register(Handler{}); err != nil {
		fail("%v", err)
	}
	rpc.HandleHTTP()
	l, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fail("%v", err)
	}
	fmt.Printf("port %d\n", l.Addr().(*net.TCPAddr).Port)
	http.Serve(l, nil) // until the test kills the process
}

func main() {
	// map[string]interface{} and []interface{} travel inside interface values.
	gob.Register(map[string]interface{}{})
	gob.Register([]interface{}{})
	if len(os.Args) >= 4 && os.Args[1] == "client" {
		client(os.Args[2], os.Args[3])
		return
	}
	if len(os.Args) >= 2 && os.Args[1] == "server" {
		server()
		return
	}
	fail("usage: peer client ADDR SCENARIO | peer server")
}

