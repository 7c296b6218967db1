// A Go net/rpc client of the agent's RPC service, as the Quarn server calls
// it:
//   rpcclient status ADDR RUNID          Handler.RunStatusHandler
//   rpcclient runjob ADDR RUNID VOLUME   Handler.RunPolicyHandler, a migrate
//                                        run with an empty rule set
// It prints the reply; a failed call prints the error and exits 1.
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

type RPCResp struct {
	Err              bool
	HttpErrorCode    string
	HttpOrigErr      error
	HttpErrorMessage string
	HttpRespCode     int
	JsonBytes        []byte
}

func usage() {
	fmt.Fprintln(os.Stderr, "usage: rpcclient status ADDR RUNID | runjob ADDR RUNID VOLUME")
	os.Exit(2)
}

func main() {
	if len(os.Args) < 4 {
		usage()
	}
	run, err := strconv.ParseUint(os.Args[3], 10, 64)
	if err != nil {
		usage()
	}
	client, err := rpc.DialHTTP("tcp", os.Args[2])
	if err != nil {
		fmt.Println("dial:", err)
		os.Exit(1)
	}
	defer client.Close()
	var reply RPCResp
	switch {
	case os.Args[1] == "status":
		err = client.Call("Handler.RunStatusHandler", RunInfo{RunID: run, Instance: 1}, &reply)
	case os.Args[1] == "runjob" && len(os.Args) == 5:
		job := Vorn2AgentJob{RunID: run, Instance: 1, TierId: 1, PrimaryVolume: os.Args[4],
			Policy: Vorn2AgentPolicy{Name: "P" + os.Args[3], Version: 1, RuleGroup: `{"components":[]}`}}
		err = client.Call("Handler.RunPolicyHandler", job, &reply)
	default:
		usage()
	}
	if err != nil {
		fmt.Println("call:", err)
		os.Exit(1)
	}
	fmt.Printf("Err=%v Code=%d ErrorCode=%s Message=%q Json=%s\n", reply.Err, reply.HttpRespCode, reply.HttpErrorCode,
		reply.HttpErrorMessage, string(reply.JsonBytes))
}
