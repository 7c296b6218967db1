package main

// The scanner's collector, in both API versions:
//
//	/api/v2/collector/{isalive, scnregsiter, volumesummary, skipvolume,
//	                   updatescannerrun, setepoch, volstatus, updatestatus, detaileddata}
//	/api/v1/collector/{isalive, volumesummary, volstatus, updatestatus, detaileddata}
//
// Every call wants an access token and a JSON body. A server set to version
// 1 answers 404 on every version-2 path. volumesummary answers (version 2)
// the volume's checkpoint from what was stored: a new run id for the
// volume, the last final status posted for it ("completed", "stopped",
// "failed"; "" before any) and the epochs last posted with setepoch.
//
// detaileddata batches are kept per volume and run. The volume's files are
// kept by "fileid": a batch that is not incremental, of a run other than the
// one the files came from, starts the volume's files afresh; an incremental
// batch applies its records in order ("Delete" removes the file its old
// parent and old name give, "Rename" without an identity moves that file,
// any other record is put in place by its identity). A chunk number seen twice in one run, or
// a file reported twice by one full run, is counted as a duplicate.
//
// The fault scripts of each path script its answers (status, delay, drop).
//
// Control interface:
//
//	GET    /collector[?files=0]       everything stored (see collectorState);
//	                                  files=0 leaves the volumes' files out
//	PUT    /collector {"version":1, "keepFiles":false}
//	                                  the API version served; keepFiles false
//	                                  (benchmarks) keeps batch counts only
//	DELETE /collector                 forget everything (the settings stay)

import (
	"encoding/json"
	"net/http"
	"strings"
	"sync"
)

type collEpoch struct {
	Active   string `json:"active"`
	Inactive string `json:"inactive"`
}

type collStatus struct {
	AgentName       string `json:"agentName"`
	VolumeID        string `json:"volumeID"`
	VolumeName      string `json:"volumeName"`
	LastScannedTime int64  `json:"lastScannedTime"`
	RunID           uint32 `json:"runid,omitempty"`
	ScannerRunID    uint32 `json:"scannerrunid,omitempty"`
	StartTime       int64  `json:"startTime"`
	EndTime         int64  `json:"endTime"`
	Status          string `json:"status"`
	Description     string `json:"description"`
}

type collSummary struct {
	ServerName      string `json:"serverName"`
	VolumeID        string `json:"volumeID"`
	FileID          string `json:"FileID"`
	VolumeName      string `json:"volumeName"`
	PoolName        string `json:"poolName"`
	Files           uint64 `json:"files"`
	Size            uint64 `json:"size"`
	FreeSize        uint64 `json:"notInUseSize"`
	UsedSize        uint64 `json:"usedSize"`
	LastScannedTime int64  `json:"lastScannedTime"`
	ScannerRunID    uint32 `json:"scannerrunid,omitempty"`
	IsIncr          bool   `json:"is_incremental,omitempty"`
}

type collFile struct {
	FileID      string `json:"fileid"`
	ParentID    string `json:"parentid"`
	OldParentID string `json:"old_parentid,omitempty"`
	Name        string `json:"fileName"`
	OldName     string `json:"old_name,omitempty"`
	IsDir       bool   `json:"isDir"`
	Size        int64  `json:"size"`
	Action      string `json:"action,omitempty"`
	RunID       uint32 `json:"runid,omitempty"`
	VolumeID    string `json:"volid,omitempty"`
}

type collBatch struct {
	IsInc   bool       `json:"isinc"`
	RunID   uint32     `json:"runID"`
	VolID   string     `json:"volumeID"`
	ChunkNo int64      `json:"chunkNo"`
	Files   []collFile `json:"files"`
}

// One call taken, in arrival order: what the tests check the order of.
type collEvent struct {
	Seq         int64  `json:"seq"`
	Endpoint    string `json:"endpoint"`
	Version     int    `json:"version"`
	VolumeID    string `json:"volumeID,omitempty"`
	Status      string `json:"status,omitempty"`
	Description string `json:"description,omitempty"`
	RunID       uint32 `json:"runid,omitempty"`
	ChunkNo     int64  `json:"chunkNo"`
	Files       int    `json:"files"`
	IsInc       bool   `json:"isinc,omitempty"`
}

type collBatchInfo struct {
	RunID   uint32 `json:"runID"`
	ChunkNo int64  `json:"chunkNo"`
	IsInc   bool   `json:"isinc"`
	Files   int    `json:"files"`
}

type collVolume struct {
	Summaries  []collSummary       `json:"summaries"`
	Statuses   []collStatus        `json:"statuses"`
	Epoch      collEpoch           `json:"epoch"`
	Batches    []collBatchInfo     `json:"batches"`
	Files      map[string]collFile `json:"files"`
	FilesRun   uint32              `json:"filesRun"`
	LastStatus string              `json:"lastStatus"`
	Duplicates int                 `json:"duplicates"`
	chunks     map[uint32]map[int64]bool
	fullSeen   map[uint32]map[string]bool
}

type collectorState struct {
	Version       int                    `json:"version"`
	Volumes       map[string]*collVolume `json:"volumes"`
	Runs          []json.RawMessage      `json:"runs"`
	Registrations []json.RawMessage      `json:"registrations"`
	Skips         []json.RawMessage      `json:"skips"`
	Events        []collEvent            `json:"events"`
	IsAlive       int                    `json:"isalive"`
	KeepFiles     bool                   `json:"keepFiles"`
}

var collector = struct {
	mu      sync.Mutex
	state   collectorState // GUARDED_BY(mu)
	nextRun uint32         // GUARDED_BY(mu)
}{state: newCollectorState(2, true)}

func newCollectorState(version int, keepFiles bool) collectorState {
	return collectorState{Version: version, KeepFiles: keepFiles, Volumes: map[string]*collVolume{}, Runs: []json.RawMessage{},
		Registrations: []json.RawMessage{}, Skips: []json.RawMessage{}, Events: []collEvent{}}
}

func init() {
	endpointGroups = append(endpointGroups, registerCollectorEndpoints)
	adminGroups = append(adminGroups, registerCollectorAdmin)
}

var collectorV1Endpoints = []string{"isalive", "volumesummary", "volstatus", "updatestatus", "detaileddata"}
var collectorV2Endpoints = []string{"isalive", "scnregsiter", "volumesummary", "skipvolume", "updatescannerrun",
	"setepoch", "volstatus", "updatestatus", "detaileddata"}

func registerCollectorEndpoints(s *Sim) {
	for _, v := range []struct {
		version int
		names   []string
	}{{1, collectorV1Endpoints}, {2, collectorV2Endpoints}} {
		for _, name := range v.names {
			version, name := v.version, name
			s.Handle(Endpoint{Path: "/api/v" + string(rune('0'+version)) + "/collector/" + name, Auth: AuthAccess,
				JSONBody: true, Handle: func(c *Call) { serveCollector(c, version, name) }})
		}
	}
}

// volume returns the stored volume, made on first use. Holds collector.mu.
func collVolumeOf(id string) *collVolume {
	v := collector.state.Volumes[id]
	if v == nil {
		v = &collVolume{Summaries: []collSummary{}, Statuses: []collStatus{}, Batches: []collBatchInfo{},
			Files: map[string]collFile{}, chunks: map[uint32]map[int64]bool{}, fullSeen: map[uint32]map[string]bool{}}
		collector.state.Volumes[id] = v
	}
	return v
}

func serveCollector(c *Call, version int, name string) {
	collector.mu.Lock()
	defer collector.mu.Unlock()
	st := &collector.state
	if version > st.Version {
		http.NotFound(c.W, c.R)
		return
	}
	ev := collEvent{Seq: int64(len(st.Events)) + 1, Endpoint: name, Version: version}
	var reply interface{}
	switch name {
	case "isalive":
		st.IsAlive++
	case "scnregsiter":
		var m struct {
			Name string `json:"servername"`
			Host string `json:"host_uri"`
		}
		if !c.DecodeJSON(&m) {
			return
		}
		if m.Name == "" {
			c.Fail(http.StatusBadRequest, "registration without a server name")
			return
		}
		st.Registrations = append(st.Registrations, json.RawMessage(append([]byte(nil), c.Body...)))
	case "volumesummary":
		var sum collSummary
		if !c.DecodeJSON(&sum) {
			return
		}
		if sum.VolumeID == "" {
			c.Fail(http.StatusBadRequest, "volume summary without a volume id")
			return
		}
		v := collVolumeOf(sum.VolumeID)
		v.Summaries = append(v.Summaries, sum)
		collector.nextRun++
		ev.VolumeID, ev.RunID = sum.VolumeID, collector.nextRun
		reply = map[string]interface{}{"runid": collector.nextRun, "lastrunstatus": v.LastStatus,
			"epoch_info": v.Epoch}
	case "skipvolume":
		var sk struct {
			Meta   collSummary `json:"volmetadata"`
			Status collStatus  `json:"volscanstatus"`
		}
		if !c.DecodeJSON(&sk) {
			return
		}
		st.Skips = append(st.Skips, json.RawMessage(append([]byte(nil), c.Body...)))
		ev.VolumeID, ev.Status, ev.Description = sk.Status.VolumeID, sk.Status.Status, sk.Status.Description
	case "updatescannerrun":
		var run struct {
			ID          uint32 `json:"scannerrunID"`
			Status      string `json:"status"`
			Description string `json:"description"`
		}
		if !c.DecodeJSON(&run) {
			return
		}
		st.Runs = append(st.Runs, json.RawMessage(append([]byte(nil), c.Body...)))
		ev.RunID, ev.Status, ev.Description = run.ID, run.Status, run.Description
	case "setepoch":
		var e struct {
			Epoch collEpoch `json:"epoch"`
			VolID string    `json:"volid"`
		}
		if !c.DecodeJSON(&e) {
			return
		}
		if e.VolID == "" {
			c.Fail(http.StatusBadRequest, "epoch without a volume id")
			return
		}
		collVolumeOf(e.VolID).Epoch = e.Epoch
		ev.VolumeID, ev.Status = e.VolID, e.Epoch.Active+"/"+e.Epoch.Inactive
	case "volstatus", "updatestatus":
		var s collStatus
		if !c.DecodeJSON(&s) {
			return
		}
		if s.VolumeID == "" || s.Status == "" {
			c.Fail(http.StatusBadRequest, "status without a volume id or a status")
			return
		}
		v := collVolumeOf(s.VolumeID)
		v.Statuses = append(v.Statuses, s)
		switch s.Status {
		case "completed", "stopped", "failed":
			v.LastStatus = s.Status
		}
		ev.VolumeID, ev.Status, ev.Description, ev.RunID = s.VolumeID, s.Status, s.Description, s.RunID
	case "detaileddata":
		var b collBatch
		if !c.DecodeJSON(&b) {
			return
		}
		if b.Files == nil {
			c.Fail(http.StatusBadRequest, "batch without a files array")
			return
		}
		v := collVolumeOf(b.VolID)
		if st.KeepFiles {
			collTakeBatch(v, &b)
		} else {
			v.Batches = append(v.Batches, collBatchInfo{RunID: b.RunID, ChunkNo: b.ChunkNo, IsInc: b.IsInc, Files: len(b.Files)})
		}
		ev.VolumeID, ev.RunID, ev.ChunkNo, ev.Files, ev.IsInc = b.VolID, b.RunID, b.ChunkNo, len(b.Files), b.IsInc
	}
	st.Events = append(st.Events, ev)
	if reply != nil {
		c.JSON(http.StatusOK, reply)
		return
	}
	c.W.WriteHeader(http.StatusOK)
}

// collTakeBatch stores one batch. Holds collector.mu.
func collTakeBatch(v *collVolume, b *collBatch) {
	v.Batches = append(v.Batches, collBatchInfo{RunID: b.RunID, ChunkNo: b.ChunkNo, IsInc: b.IsInc, Files: len(b.Files)})
	if v.chunks[b.RunID] == nil {
		v.chunks[b.RunID] = map[int64]bool{}
	}
	if v.chunks[b.RunID][b.ChunkNo] {
		v.Duplicates++
	}
	v.chunks[b.RunID][b.ChunkNo] = true
	if !b.IsInc {
		if v.FilesRun != b.RunID {
			v.Files = map[string]collFile{}
			v.FilesRun = b.RunID
		}
		if v.fullSeen[b.RunID] == nil {
			v.fullSeen[b.RunID] = map[string]bool{}
		}
		for _, f := range b.Files {
			if v.fullSeen[b.RunID][f.FileID] {
				v.Duplicates++
			}
			v.fullSeen[b.RunID][f.FileID] = true
			v.Files[f.FileID] = f
		}
		return
	}
	for _, f := range b.Files {
		switch {
		case strings.EqualFold(f.Action, "Delete"):
			// A deleted entry is named by its old parent and name.
			if id, ok := collFindByName(v, f.OldParentID, f.OldName); ok {
				delete(v.Files, id)
			}
		case strings.EqualFold(f.Action, "Rename") && f.FileID == "":
			if id, ok := collFindByName(v, f.OldParentID, f.OldName); ok {
				moved := v.Files[id]
				moved.ParentID, moved.Name = f.ParentID, f.Name
				v.Files[id] = moved
			}
		default:
			v.Files[f.FileID] = f
		}
	}
}

// collFindByName finds the file named `name` in the folder `parent`.
func collFindByName(v *collVolume, parent, name string) (string, bool) {
	for id, f := range v.Files {
		if f.ParentID == parent && f.Name == name {
			return id, true
		}
	}
	return "", false
}

func registerCollectorAdmin(s *Sim, mux *http.ServeMux) {
	mux.HandleFunc("/collector", func(w http.ResponseWriter, r *http.Request) {
		collector.mu.Lock()
		defer collector.mu.Unlock()
		switch r.Method {
		case http.MethodGet:
			if r.URL.Query().Get("files") != "0" {
				writeJSON(w, collector.state)
				return
			}
			view := collector.state
			view.Volumes = map[string]*collVolume{}
			for id, v := range collector.state.Volumes {
				c := *v
				c.Files = nil
				view.Volumes[id] = &c
			}
			writeJSON(w, view)
		case http.MethodPut:
			set := struct {
				Version   int   `json:"version"`
				KeepFiles *bool `json:"keepFiles"`
			}{}
			if err := json.NewDecoder(r.Body).Decode(&set); err != nil || set.Version < 1 || set.Version > 2 {
				http.Error(w, "want {\"version\": 1 or 2}", http.StatusBadRequest)
				return
			}
			collector.state.Version = set.Version
			if set.KeepFiles != nil {
				collector.state.KeepFiles = *set.KeepFiles
			}
			writeJSON(w, map[string]interface{}{"version": set.Version, "keepFiles": collector.state.KeepFiles})
		case http.MethodDelete:
			collector.state = newCollectorState(collector.state.Version, collector.state.KeepFiles)
		default:
			http.Error(w, "GET, PUT or DELETE", http.StatusMethodNotAllowed)
		}
	})
}
