// Oracle of the utility's configuration file and password cipher, with Go's
// own encoding/json, crypto/aes, crypto/cipher and encoding/base64:
//
//	oracle config FILE          decode FILE, write it as json.Encoder writes it
//	oracle encrypt KEY CLEAR    the encrypted text (AES-256-CFB, URL Base64)
//	oracle decrypt KEY TEXT     the clear text
//
// A failure prints "ERR: " and the error and ends with status 1.
package main

import (
	"crypto/aes"
	"crypto/cipher"
	"crypto/rand"
	"encoding/base64"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"os"
)

type Database struct {
	Type           string
	Host           string
	User           string
	Password       string
	DBTimeout      int
	Secure         string
	ClientCaPath   string
	ClientCertPath string
	ClientKeyPath  string
}

type Options struct {
	RestoreLostFiles string
	LoadAvg          float64
	Sleep            int
	Workers          int `json:"Worker"`
}

type Config struct {
	VolumeName string
	FDN        string
	Database   Database
	Options    Options
}

func fail(err error) {
	fmt.Printf("ERR: %v", err)
	os.Exit(1)
}

func main() {
	switch os.Args[1] {
	case "config":
		f, err := os.Open(os.Args[2])
		if err != nil {
			fail(err)
		}
		var c Config
		if err := json.NewDecoder(f).Decode(&c); err != nil {
			fail(err)
		}
		json.NewEncoder(os.Stdout).Encode(c)
	case "encrypt":
		block, err := aes.NewCipher([]byte(os.Args[2]))
		if err != nil {
			fail(err)
		}
		clear := []byte(os.Args[3])
		buf := make([]byte, aes.BlockSize+len(clear))
		iv := buf[:aes.BlockSize]
		if _, err := io.ReadFull(rand.Reader, iv); err != nil {
			fail(err)
		}
		cipher.NewCFBEncrypter(block, iv).XORKeyStream(buf[aes.BlockSize:], clear)
		fmt.Print(base64.URLEncoding.EncodeToString(buf))
	case "decrypt":
		raw, err := base64.URLEncoding.DecodeString(os.Args[3])
		if err != nil {
			fail(err)
		}
		block, err := aes.NewCipher([]byte(os.Args[2]))
		if err != nil {
			fail(err)
		}
		if len(raw) < aes.BlockSize {
			fail(errors.New("ciphertext too short"))
		}
		out := make([]byte, len(raw)-aes.BlockSize)
		cipher.NewCFBDecrypter(block, raw[:aes.BlockSize]).XORKeyStream(out, raw[aes.BlockSize:])
		fmt.Print(string(out))
	}
}
