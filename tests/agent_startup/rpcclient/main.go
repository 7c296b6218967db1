// A Go net/rpc client of the agent's RPC service, as the Quarn server calls
// it: rpcclient ADDR RUNID calls Handler.RunStatusHandler and prints the
// reply with its field names; a failed call prints the error and exits 1.
package main

import (
	"fmt"
	"net/rpc"
	"os"
	"strconv"
)

type RunInfo struct {
	RunID    uint64
	Instance uint32
}

type RPCResp struct {
	Err              bool
	HttpErrorCode    string
	HttpOrigErr      error
	HttpErrorMessage string
	HttpRespCode     int
	JsonBytes        []byte
}

func main() {
	if len(os.Args) != 3 {
		fmt.Fprintln(os.Stderr, "usage: rpcclient ADDR RUNID")
		os.Exit(2)
	}
	run, err := strconv.ParseUint(os.Args[2], 10, 64)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(2)
	}
	client, err := rpc.DialHTTP("tcp", os.Args[1])
	if err != nil {
		fmt.Println("dial:", err)
		os.Exit(1)
	}
	defer client.Close()
	var reply RPCResp
	if err := client.Call("Handler.RunStatusHandler", RunInfo{RunID: run, Instance: 1}, &reply); err != nil {
		fmt.Println("call:", err)
		os.Exit(1)
	}
	fmt.Printf("Err=%v Code=%d Message=%q Json=%s\n", reply.Err, reply.HttpRespCode, reply.HttpErrorMessage,
		string(reply.JsonBytes))
}
