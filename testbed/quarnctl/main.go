// quarnctl calls the agent's RPC service the way the Quarn server does: Go's
// net/rpc over HTTP CONNECT with gob. Arguments are given as JSON and decoded
// into the argument record of the method; the reply is printed as JSON.
//
//	quarnctl -addr 127.0.0.1:65300 RunPolicyHandler '{"RunID":7,"TierId":1,"PrimaryVolume":"VOL1","Policy":{"Name":"p","RuleGroup":"{\"components\":[]}"},"PolicyType":0}'
//	quarnctl -addr 127.0.0.1:65300 RunStatusHandler '{"RunID":7}'
//	quarnctl -addr 127.0.0.1:65300 TierHandler '{"Primary":"VOL1","Secondary":"SEC1"}'
//	quarnctl -addr 127.0.0.1:65300 FileStatusHandler '{"FileId":"...","FilePath":["d"],"VolumeName":"VOL1","Name":"f","ChunkInfos":[{"ChunkID":"...","Offset":1,"Hash":"..."}]}'
//	quarnctl -addr 127.0.0.1:65001 GetPendingTaskCount          (the recall daemon)
//
// Exit status: 0 when the call went through (whatever the reply says), 1 when
// it did not, 2 for a bad command line.
package main

import (
	"encoding/json"
	"flag"
	"fmt"
	"os"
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

// The recall daemon's pending-count service.
type GetPendingTaskReq struct{}

type GetPendingTaskResp struct {
	RecallPending         int
	RecallPriorityPending int
	OtherPending          int
}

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

type MirlToQuarnMigrationRequestT struct {
	PrimaryVolume string
	ShadowVolume  string
	Epoch         string
	RunID         uint64
	TierID        uint32
	PolicyID      uint32
	Schedule      string
}

type ChunkInfoArr struct {
	ChunkID string
	Offset  int64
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

type AgiInfo struct {
	Version           int
	Fdn               string
	AllowDataInSecure string
}

type AsiInfo struct {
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
	Agi AgiInfo
	Asi AsiInfo
}

type RPCResp struct {
	Err              bool
	HttpErrorCode    string
	HttpOrigErr      error
	HttpErrorMessage string
	HttpRespCode     int
	JsonBytes        []byte
}

// printable is RPCResp with the payload shown as text.
type printable struct {
	Err              bool
	HttpErrorCode    string
	HttpErrorMessage string
	HttpRespCode     int
	JsonBytes        string
}

func main() {
	addr := flag.String("addr", "127.0.0.1:65300", "the agent's RPC address")
	timeout := flag.Duration("timeout", 60*time.Second, "give up after this long")
	bind := flag.String("bind", "", "the local address to call from (an IP)")
	flag.Usage = func() {
		fmt.Fprintf(os.Stderr, "usage: quarnctl [-addr host:port] [-bind ip] [-timeout d] Method 'json argument'\n")
		flag.PrintDefaults()
	}
	flag.Parse()
	if flag.NArg() < 1 || flag.NArg() > 2 {
		flag.Usage()
		os.Exit(2)
	}
	method, argText := flag.Arg(0), "{}"
	if flag.NArg() == 2 {
		argText = flag.Arg(1)
	}

	var arg interface{}
	var boolReply, pendingReply bool
	switch method {
	case "RunPolicyHandler":
		arg = &Vorn2AgentJob{}
	case "StopRunHandler":
		arg, boolReply = &StopInfo{}, true
	case "RunStatusHandler":
		arg = &RunInfo{}
	case "Collector":
		var s string
		arg = &s
	case "CBVAttributeRemoveHandler":
		arg, boolReply = &CBVRemove{}, true
	case "ListVolumeHandler":
		arg = &Quarn2AgentListVolumeRequestT{}
	case "UpdateAgentConfig":
		arg = &AgtQuarnInfo{}
	case "TierHandler":
		arg = &Quarn2AgentTierOperationReqT{}
	case "FileStatusHandler", "FileStatusHandlerSplit":
		arg = &FileStatusRequestT{}
	case "MirlToQuarnMigrationHandler":
		arg = &MirlToQuarnMigrationRequestT{}
	case "GetPendingTaskCount":
		arg, pendingReply = &GetPendingTaskReq{}, true
	default:
		fmt.Fprintf(os.Stderr, "quarnctl: unknown method %q\n", method)
		os.Exit(2)
	}
	if err := json.Unmarshal([]byte(argText), arg); err != nil {
		fmt.Fprintf(os.Stderr, "quarnctl: argument of %s: %v\n", method, err)
		os.Exit(2)
	}

	done := make(chan error, 1)
	var out interface{}
	go func() {
		client, err := rpcdial.Dial(*addr, *bind)
		if err != nil {
			done <- err
			return
		}
		defer client.Close()
		if pendingReply {
			var r GetPendingTaskResp
			err = client.Call("Handler."+method, arg, &r)
			out = r
		} else if boolReply {
			var r bool
			err = client.Call("Handler."+method, arg, &r)
			out = r
		} else {
			var r RPCResp
			err = client.Call("Handler."+method, arg, &r)
			out = printable{r.Err, r.HttpErrorCode, r.HttpErrorMessage, r.HttpRespCode, string(r.JsonBytes)}
		}
		done <- err
	}()
	select {
	case err := <-done:
		if err != nil {
			fmt.Fprintf(os.Stderr, "quarnctl: %s: %v\n", method, err)
			os.Exit(1)
		}
	case <-time.After(*timeout):
		fmt.Fprintf(os.Stderr, "quarnctl: %s: no answer within %v\n", method, *timeout)
		os.Exit(1)
	}
	b, _ := json.Marshal(out)
	fmt.Println(string(b))
}
