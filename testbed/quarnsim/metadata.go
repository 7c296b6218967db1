package main

// The metadata service and the job-status report:
//
//	/api/v1/objects/put_metadata                  a directory gets an identity
//	                                              (a new one when "fileid" is
//	                                              empty, else the one it sent);
//	                                              a file is recorded under its
//	                                              identity with every attribute
//	/api/v1/policy/jobs/agent_update_job_status   a run's report; its keys must
//	                                              come exactly in the agent's order
//
// Tests read what arrived on the control interface:
//
//	GET    /metadata     {"entries":[...in arrival order], "dirs":{id:name}}
//	DELETE /metadata     forgets every entry and identity
//	GET    /jobstatus    the reports received, in arrival order
//	DELETE /jobstatus    forgets them

import (
	"bytes"
	"crypto/rand"
	"encoding/json"
	"fmt"
	"net/http"
	"sync"
)

// metadataEntry is one put_metadata request as the server took it.
type metadataEntry struct {
	RunID    uint64            `json:"runid"`
	TierID   uint32            `json:"tierid"`
	FileID   string            `json:"fileid"` // the identity answered
	Sent     string            `json:"sent"`   // "fileid" as the agent sent it
	ParentID string            `json:"parentid"`
	Name     string            `json:"name"`
	IsFile   bool              `json:"isfile"`
	Metadata map[string][]byte `json:"metadata"`
	// ParentKnown: "root", or an identity this server gave a directory.
	ParentKnown bool `json:"parentKnown"`
}

// jobReport is one agent_update_job_status body.
type jobReport struct {
	TierID            uint32 `json:"tierId"`
	ID                uint64 `json:"id"`
	Instance          uint32 `json:"instance"`
	Status            string `json:"status"`
	ErrorDetails      string `json:"ErrorDetails"`
	DeleteStatus      int64  `json:"deletestatus"`
	EstimatedSpace    uint64 `json:"estimatedspace"`
	EstimateForRecall uint8  `json:"estimateForRecall"`
}

// The keys of a report, in the only order accepted.
var jobReportKeys = []string{"tierId", "id", "instance", "status", "ErrorDetails", "deletestatus",
	"estimatedspace", "estimateForRecall"}

type MetadataStore struct {
	mu      sync.Mutex
	entries []metadataEntry   // GUARDED_BY(mu)
	dirs    map[string]string // GUARDED_BY(mu) directory identity -> name
	reports []jobReport       // GUARDED_BY(mu)
}

var metadata = &MetadataStore{dirs: map[string]string{}}

func newUUID() string {
	var b [16]byte
	if _, err := rand.Read(b[:]); err != nil {
		panic(err)
	}
	b[6] = b[6]&0x0f | 0x40
	b[8] = b[8]&0x3f | 0x80
	return fmt.Sprintf("%x-%x-%x-%x-%x", b[0:4], b[4:6], b[6:8], b[8:10], b[10:16])
}

func registerMetadataEndpoints(s *Sim) {
	s.Handle(Endpoint{Path: "/api/v1/objects/put_metadata", Auth: AuthAccess, JSONBody: true,
		Handle: servePutMetadata})
	s.Handle(Endpoint{Path: "/api/v1/policy/jobs/agent_update_job_status", Auth: AuthAccess, JSONBody: true,
		Handle: serveJobStatus})
}

func servePutMetadata(c *Call) {
	var arg struct {
		RunID  uint64 `json:"runid"`
		TierID uint32 `json:"tierid"`
		Entry  struct {
			FileID   string            `json:"fileid"`
			ParentID string            `json:"parentid"`
			Name     string            `json:"name"`
			IsFile   bool              `json:"isfile"`
			Metadata map[string][]byte `json:"metadata"`
		} `json:"entry"`
	}
	if !c.DecodeJSON(&arg) {
		return
	}
	e := arg.Entry
	if e.Name == "" {
		c.Fail(http.StatusBadRequest, "entry has no name")
		return
	}
	if e.FileID != "" && !uuidText.MatchString(e.FileID) {
		c.Fail(http.StatusBadRequest, "fileid %q is not a UUID", e.FileID)
		return
	}
	if e.IsFile && e.FileID == "" {
		c.Fail(http.StatusBadRequest, "a file needs its fileid")
		return
	}
	if e.Metadata == nil {
		c.Fail(http.StatusBadRequest, "metadata missing")
		return
	}
	if e.IsFile {
		if err := checkFileSignature(e.FileID, e.Metadata); err != nil { // upload.go
			c.Fail(http.StatusBadRequest, "metadata of file %s: %v", e.FileID, err)
			return
		}
	}
	metadata.mu.Lock()
	id := e.FileID
	if !e.IsFile {
		if id == "" {
			id = newUUID()
		}
		metadata.dirs[id] = e.Name
	}
	_, known := metadata.dirs[e.ParentID]
	metadata.entries = append(metadata.entries, metadataEntry{
		RunID: arg.RunID, TierID: arg.TierID, FileID: id, Sent: e.FileID, ParentID: e.ParentID, Name: e.Name,
		IsFile: e.IsFile, Metadata: e.Metadata, ParentKnown: known || e.ParentID == "root",
	})
	metadata.mu.Unlock()
	c.JSON(http.StatusOK, map[string]string{"fileid": id})
}

// The body must be one object with exactly the report's keys, in order.
func checkReportKeys(body []byte, keys []string) error {
	dec := json.NewDecoder(bytes.NewReader(body))
	if t, err := dec.Token(); err != nil || t != json.Delim('{') {
		return fmt.Errorf("report is not a JSON object")
	}
	i := 0
	for ; dec.More(); i++ {
		t, err := dec.Token()
		if err != nil {
			return err
		}
		key, _ := t.(string)
		if i >= len(keys) || key != keys[i] {
			return fmt.Errorf("key %d is %q, want the keys %v in this order", i, key, keys)
		}
		var skip json.RawMessage
		if err := dec.Decode(&skip); err != nil {
			return err
		}
	}
	if i != len(keys) {
		return fmt.Errorf("report has %d keys, want %v", i, keys)
	}
	return nil
}

func serveJobStatus(c *Call) {
	if err := checkReportKeys(c.Body, jobReportKeys); err != nil {
		c.Fail(http.StatusBadRequest, "%v", err)
		return
	}
	var r jobReport
	if err := json.Unmarshal(c.Body, &r); err != nil {
		c.Fail(http.StatusBadRequest, "report: %v", err)
		return
	}
	metadata.mu.Lock()
	metadata.reports = append(metadata.reports, r)
	metadata.mu.Unlock()
	c.JSON(http.StatusOK, map[string]string{"status": "updated"})
}

func registerMetadataAdmin(mux *http.ServeMux) {
	mux.HandleFunc("/metadata", func(w http.ResponseWriter, r *http.Request) {
		metadata.mu.Lock()
		defer metadata.mu.Unlock()
		switch r.Method {
		case http.MethodGet:
			entries := metadata.entries
			if entries == nil {
				entries = []metadataEntry{}
			}
			writeJSON(w, map[string]interface{}{"entries": entries, "dirs": metadata.dirs})
		case http.MethodDelete:
			metadata.entries = nil
			metadata.dirs = map[string]string{}
		default:
			http.Error(w, "GET or DELETE", http.StatusMethodNotAllowed)
		}
	})
	mux.HandleFunc("/jobstatus", func(w http.ResponseWriter, r *http.Request) {
		metadata.mu.Lock()
		defer metadata.mu.Unlock()
		switch r.Method {
		case http.MethodGet:
			reports := metadata.reports
			if reports == nil {
				reports = []jobReport{}
			}
			writeJSON(w, reports)
		case http.MethodDelete:
			metadata.reports = nil
		default:
			http.Error(w, "GET or DELETE", http.StatusMethodNotAllowed)
		}
	})
}
